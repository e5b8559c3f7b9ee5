import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { pending } from '../../store/outbox/local-write';
import { beginPublication } from '../../store/publication/workspace-publication';
import { readWorkspaceCatalog, updateWorkspaceCatalog } from '../catalog/workspace-catalog';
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

describe('SyncSession of a copy being published', () => {
  const AT = '2026-03-01T10:00:00.000Z';

  /** A copy under an entry made as synced; `begun`: its publication began in an earlier run, and an edit was queued after it. */
  async function publishing({ answer, before, begun = true }: { answer?: { code: string }; before?: () => void; begun?: boolean } = {}) {
    window.localStorage.clear();
    const owner = service.addAccount({ email: 'ada@example.test' });
    const account = fakeSessionAccount(owner.id, service.issueAccessToken(owner.id).token);
    await updateWorkspaceCatalog((catalog) => ({
      ...catalog,
      workspaces: { w1: { name: 'Home', vault: { memberAccountId: owner.id, syncIntent: 'on' }, initialization: { state: 'pending' } } },
    }));
    const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
    await store.initialize();
    await store.write({ habits: [{ type: 'upsert', key: 'habits/h1', doc: { id: 'h1', name: 'Run' } }] });
    if (begun) {
      await beginPublication(store, 'w1', owner.id, 'Home');
      await store.write(
        { habits: [{ type: 'upsert', key: 'habits/h1', doc: { id: 'h1', name: 'Walk' } }] },
        { id: crypto.randomUUID(), action: 'updateHabit', args: { id: 'h1', input: { name: 'Walk' } }, clientMutatedAt: AT },
      );
    }
    if (answer) service.answerPublications(answer);
    before?.();
    const engine = { resume: vi.fn(async () => {}), storage: null } as unknown as WorkspaceEngine;
    const onModeChange = vi.fn();
    const session = new SyncSession({ workspaceId: 'w1', store, engine, account, onModeChange });
    sessions.push(session);
    await session.start();
    return { store, session, onModeChange };
  }

  it('goes on with the publication at its start, then delivers the edit queued meanwhile', { timeout: 30_000 }, async () => {
    const { store, onModeChange } = await publishing();
    await vi.waitFor(async () => expect((await store.readMetadata()).mode).toBe('bound'), WAIT);
    const { binding } = await store.readMetadata();
    expect(onModeChange).toHaveBeenCalledTimes(1);
    await vi.waitFor(() => expect(service.vaultFeed(binding!.id).rows['habits/h1']).toEqual({ id: 'h1', name: 'Walk' }), WAIT);
    await vi.waitFor(async () => expect(await pending(store)).toEqual([]), WAIT);
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote?.id).toBe(binding!.id);
  });

  it('after a refusal stays publishing until taken back, then is a local workspace with its edit in the records', { timeout: 30_000 }, async () => {
    const { store, session, onModeChange } = await publishing({ answer: { code: 'invalid_name' } });
    await vi.waitFor(async () => expect((await session.publication())?.rejected).toBe('invalid_name'), WAIT);
    // Once seen, the refusal is not read again (the job holds the whole workspace) however often the session wakes.
    store.notify();
    await new Promise((resolve) => setTimeout(resolve, 50));
    const reads = vi.spyOn(store.database, 'readKeys');
    for (let n = 0; n < 3; n++) store.notify();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(reads.mock.calls.filter(([bucket]) => bucket === 'jobs')).toEqual([]);
    reads.mockRestore();
    expect(service.requestsTo('POST /api/vaults')).toHaveLength(1);

    await session.cancelPublication();
    expect(await store.readMetadata()).toMatchObject({ mode: 'local', binding: null, intent: 'off' });
    expect((await store.database.read(['records'])).buckets.records).toEqual([{ key: 'habits/h1', value: { id: 'h1', name: 'Walk' } }]);
    expect(readWorkspaceCatalog().workspaces.w1).toMatchObject({ vault: { syncIntent: 'off' }, initialization: { state: 'ready' } });
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.memberAccountId).toBeUndefined();
    expect(onModeChange).toHaveBeenCalledTimes(1);
  });

  it('tries a failed publication again only after its back-off, however often it is woken', { timeout: 30_000 }, async () => {
    const { store } = await publishing({ before: () => service.fault('POST /api/vaults', { status: 413 }) });
    await vi.waitFor(() => expect(service.requestsTo('POST /api/vaults')).toHaveLength(1), WAIT);
    for (let n = 0; n < 5; n++) {
      store.notify();
      window.dispatchEvent(new Event('focus'));
    }
    // The first back-off is at least 800 ms.
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect(service.requestsTo('POST /api/vaults')).toHaveLength(1);
    // The network back ends the wait at once.
    service.clearFaults();
    window.dispatchEvent(new Event('online'));
    await vi.waitFor(async () => expect((await store.readMetadata()).mode).toBe('bound'), WAIT);
  });

  it('publishes nothing while the page is hidden, and goes on once it is shown', { timeout: 30_000 }, async () => {
    visibility = 'hidden';
    const { store } = await publishing();
    store.notify();
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(service.requestsTo('POST /api/vaults')).toHaveLength(0);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(async () => expect((await store.readMetadata()).mode).toBe('bound'), WAIT);
  });

  it('ends a publication under way when the session stops: nothing more is written', { timeout: 30_000 }, async () => {
    const { store, session } = await publishing({ before: () => service.fault('POST /api/vaults', { delayMs: 300, times: 1 }) });
    await vi.waitFor(() => expect(service.requests.some((request) => request.route === 'POST /api/vaults')).toBe(true), WAIT);
    session.stop();
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect((await session.publication())?.result).toBeUndefined();
    expect((await store.readMetadata()).mode).toBe('publishing');
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote).toBeUndefined();
  });

  it('begins the publication of a copy made as synced that stopped before it began', { timeout: 30_000 }, async () => {
    const { store } = await publishing({ begun: false });
    await vi.waitFor(async () => expect((await store.readMetadata()).mode).toBe('bound'), WAIT);
    const { binding } = await store.readMetadata();
    expect(service.vaultFeed(binding!.id).rows).toEqual({ 'habits/h1': { id: 'h1', name: 'Run' } });
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote?.id).toBe(binding!.id);
  });
});
