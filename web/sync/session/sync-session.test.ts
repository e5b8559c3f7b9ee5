import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { SyncSession } from './sync-session';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => service.reset());

let visibility: DocumentVisibilityState = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
const sessions: SyncSession[] = [];
afterEach(() => {
  for (const session of sessions.splice(0)) session.stop();
  visibility = 'visible';
});

const CATCHUP = 'GET /api/vaults/:id/catchup';
// Generous: the passes go over real sockets on a machine that may be busy.
const WAIT = { timeout: 10_000 };

async function opened({ intent = 'on', signedIn = 'member' }: { intent?: 'on' | 'off'; signedIn?: 'member' | 'other' | 'nobody' } = {}) {
  const owner = service.addAccount({ email: 'ada@example.test' });
  const vault = service.addVault({ ownerId: owner.id, name: 'Plans' });
  service.seedVaultRows(vault.id, 'actions', [{ id: 'a1', title: 'One' }]);
  const account = fakeSessionAccount(
    signedIn === 'nobody' ? null : signedIn === 'other' ? 'someone-else' : owner.id,
    service.issueAccessToken(owner.id).token,
  );
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: { id: vault.id, incarnation: vault.incarnation, accountId: owner.id }, intent });
  const engine = { resume: vi.fn(async () => {}), storage: null } as unknown as WorkspaceEngine;
  const onPass = vi.fn();
  const session = new SyncSession({ workspaceId: 'w1', store, engine, account, onPass });
  sessions.push(session);
  await session.start();
  return { vault, store, engine, session, account, onPass };
}

describe('SyncSession', () => {
  it.each<[string, Parameters<typeof opened>[0]]>([
    ['sync is off', { intent: 'off' }],
    ['another account is signed in', { signedIn: 'other' }],
    ['nobody is signed in', { signedIn: 'nobody' }],
  ])('runs no pass while %s', async (_case, options) => {
    const { store, onPass } = await opened(options);
    store.notify();
    await new Promise((resolve) => setTimeout(resolve, 50));
    // No runner at all: not one that starts and finds nothing to do.
    expect(onPass).not.toHaveBeenCalled();
    expect(service.requestsTo('GET /api/vaults/:id/writer-policy')).toHaveLength(0);
  });

  it('downloads the copy, passes at once on a local write, fences a hidden page and stops on disconnect', { timeout: 30_000 }, async () => {
    const { vault, store, engine, session } = await opened();
    await vi.waitFor(async () => expect((await store.readMetadata()).cursor).toBe(1), WAIT);
    await vi.waitFor(() => expect(session.currentPass).toBeNull(), WAIT);
    expect(engine.resume).toHaveBeenCalled();

    service.editVaultRow(vault.id, 'actions', { id: 'a1', title: 'Two' });
    const before = service.requestsTo(CATCHUP).length;
    store.notify();
    await vi.waitFor(() => expect(service.requestsTo(CATCHUP).length).toBe(before + 1), WAIT);
    await vi.waitFor(async () => expect((await store.readMetadata()).cursor).toBe(2), WAIT);

    const { generation } = await store.readMetadata();
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(async () => expect((await store.readMetadata()).generation).not.toBe(generation), WAIT);
    const hidden = service.requestsTo(CATCHUP).length;
    store.notify();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(service.requestsTo(CATCHUP).length).toBe(hidden);

    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(() => expect(service.requestsTo(CATCHUP).length).toBe(hidden + 1), WAIT);

    await session.disconnect();
    expect((await store.readMetadata()).intent).toBe('off');
    const off = service.requestsTo(CATCHUP).length;
    store.notify();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(service.requestsTo(CATCHUP).length).toBe(off);
  });

  it('downloads again on a repair, keeping the copy syncing', { timeout: 30_000 }, async () => {
    const { store, session } = await opened();
    await vi.waitFor(async () => expect((await store.readMetadata()).cursor).toBe(1), WAIT);
    await vi.waitFor(() => expect(session.currentPass).toBeNull(), WAIT);
    await session.redownload();
    await vi.waitFor(() => expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(2), WAIT);
    await vi.waitFor(async () => expect(await store.readMetadata()).toMatchObject({ repairRequested: false, intent: 'on' }), WAIT);
  });
});
