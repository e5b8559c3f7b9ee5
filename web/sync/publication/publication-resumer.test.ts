// The page's owner of publications against the service stub, on the
// in-memory workspace database: with the workspace not open (the owner opens
// the copy itself) and open (its sync session lends the store and follows).
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { putWrite } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { pending } from '../../store/outbox/local-write';
import { beginPublication, publication } from '../../store/publication/workspace-publication';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { catalogWorkspaceStorage } from '../catalog/catalog-workspace-storage';
import { readWorkspaceCatalog, updateWorkspaceCatalog } from '../catalog/workspace-catalog';
import { SyncSession } from '../session/sync-session';
import { PublicationResumer } from './publication-resumer';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => {
  service.reset();
  window.localStorage.clear();
});

let visibility: DocumentVisibilityState = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
const stops: (() => void)[] = [];
afterEach(() => {
  for (const stop of stops.splice(0)) stop();
  visibility = 'visible';
});

const AT = '2026-03-01T10:00:00.000Z';
const PUBLISH = 'POST /api/vaults';
// Generous: the attempts go over real sockets on a machine that may be busy.
const WAIT = { timeout: 10_000 };
const sent = () => service.requestsTo(PUBLISH).length;

/**
 * A copy under an entry made as synced, not open; `begun`: its publication
 * began in an earlier run (its answer lost), and an edit was queued after it.
 */
async function cutShort({ begun = true, close }: { begun?: boolean; close?: () => Promise<void> } = {}) {
  const owner = service.addAccount({ email: 'ada@example.test' });
  const account = fakeSessionAccount(owner.id, service.issueAccessToken(owner.id).token);
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: { w1: { name: 'Home', vault: { memberAccountId: owner.id, syncIntent: 'on' }, initialization: { state: 'pending' } } },
  }));
  const database = new MemoryWorkspaceDatabase();
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  await store.initialize();
  await store.write({ habits: [{ type: 'upsert', key: 'habits/h1', doc: { id: 'h1', name: 'Run' } }] });
  if (begun) {
    await beginPublication(store, 'w1', owner.id, 'Home');
    await store.write(
      { habits: [{ type: 'upsert', key: 'habits/h1', doc: { id: 'h1', name: 'Walk' } }] },
      { id: crypto.randomUUID(), action: 'updateHabit', args: { id: 'h1', input: { name: 'Walk' } }, clientMutatedAt: AT },
    );
  }
  const environment = catalogWorkspaceStorage(async (id) => {
    const backend = createMemoryWorkspaceBackend(id, database);
    if (close !== undefined) backend.close = close;
    return backend;
  });
  const resumer = new PublicationResumer({ account: () => account, environment });
  stops.push(() => resumer.stop());
  return { owner, account, store, database, resumer };
}

const mode = async (store: FlatWorkspaceStore) => (await store.readMetadata()).mode;
const operationIds = () => service.requestsTo(PUBLISH).map((request) => (request.body as { operation_id: string }).operation_id);

describe('PublicationResumer with the workspace not open', () => {
  it(
    'goes on after a lost answer with the same operation id once its back-off has passed: one vault, named in the catalog',
    { timeout: 30_000 },
    async () => {
      const { store, resumer } = await cutShort();
      service.fault(PUBLISH, { drop: 'after', times: 1 });
      const told = vi.fn();
      resumer.subscribe(told);
      resumer.start();
      await vi.waitFor(() => expect(resumer.status('w1')).toBe('retrying'), WAIT);
      expect(await mode(store)).toBe('publishing');
      await vi.waitFor(async () => expect(await mode(store)).toBe('bound'), WAIT);

      const { binding } = await store.readMetadata();
      const [first, second] = operationIds();
      expect(second).toBe(first);
      expect(service.publicationCount()).toBe(1);
      expect(readWorkspaceCatalog().workspaces.w1).toMatchObject({
        vault: { remote: { id: binding!.id, incarnation: binding!.incarnation }, syncIntent: 'on' },
        initialization: { state: 'ready' },
      });
      // The edit made meanwhile waits, moved onto the published state, for the runner to deliver it.
      expect((await pending(store)).map((entry) => entry.baseCursor)).toEqual([(await store.readMetadata()).cursor]);
      expect(resumer.status('w1')).toBeNull();
      expect(told).toHaveBeenCalled();
    },
  );

  it('begins the publication of a copy made as synced that stopped before it began', { timeout: 30_000 }, async () => {
    const { store, resumer } = await cutShort({ begun: false });
    resumer.start();
    await vi.waitFor(async () => expect(await mode(store)).toBe('bound'), WAIT);
    const { binding } = await store.readMetadata();
    expect(service.vaultFeed(binding!.id).rows).toEqual({ 'habits/h1': { id: 'h1', name: 'Run' } });
  });

  it('answers one attempt to two callers at once, and a publication whose copy only fails to close as published', { timeout: 30_000 }, async () => {
    const { store, resumer } = await cutShort({
      close: async () => {
        throw new Error('disk I/O error');
      },
    });
    const [first, second] = await Promise.all([resumer.publish('w1'), resumer.publish('w1')]);
    expect(second).toEqual(first);
    expect(sent()).toBe(1);
    expect(await store.readMetadata()).toMatchObject({ mode: 'bound', binding: first });
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote?.id).toBe(first.id);
    // Asked again, it has nothing to send: the workspace never gets a second vault.
    await resumer.publish('w1').catch(() => undefined);
    expect(service.publicationCount()).toBe(1);
  });

  it(
    'tries a failed attempt again only after its back-off, however often it is woken; the network back ends the wait',
    { timeout: 30_000 },
    async () => {
      const { store, resumer } = await cutShort();
      service.fault(PUBLISH, { status: 413 });
      resumer.start();
      await vi.waitFor(() => expect(sent()).toBe(1), WAIT);
      for (let n = 0; n < 5; n++) window.dispatchEvent(new Event('focus'));
      // The first back-off is at least 800 ms.
      await new Promise((resolve) => setTimeout(resolve, 400));
      expect(sent()).toBe(1);
      service.clearFaults();
      window.dispatchEvent(new Event('online'));
      await vi.waitFor(async () => expect(await mode(store)).toBe('bound'), WAIT);
    },
  );

  const damageJob = async (store: FlatWorkspaceStore): Promise<void> => {
    await store.change(['jobs'], () => [putWrite('jobs', 'publication', { id: 7 })]);
  };
  it.each<[string, (store: FlatWorkspaceStore) => Promise<void>, { code: string } | undefined, number]>([
    ['refused', async () => {}, { code: 'invalid_name' }, 1],
    ['damaged', damageJob, undefined, 0],
  ])(
    'leaves a %s publication to the user: nothing more is sent, however often it is woken',
    { timeout: 30_000 },
    async (status, damage, answer, requests) => {
      const { store, resumer } = await cutShort();
      await damage(store);
      if (answer !== undefined) service.answerPublications(answer);
      resumer.start();
      await vi.waitFor(() => expect(resumer.status('w1')).toBe(status), WAIT);
      for (let n = 0; n < 3; n++) window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('online'));
      await new Promise((resolve) => setTimeout(resolve, 1_500));
      expect(sent()).toBe(requests);
      expect(await mode(store)).toBe('publishing');
    },
  );

  it(
    'drops first snapshot pages that fail their check, checks a fresh copy once more, then leaves the workspace to the user',
    { timeout: 30_000 },
    async () => {
      const { store, database, resumer } = await cutShort();
      // The account's copy comes back with a table this version does not know: it fails the check on activation.
      service.route('GET /api/vaults/:id/bootstrap/:token/:page', () => ({ status: 200, body: { data: { nonsense: [] }, revisions: [] } }));
      resumer.start();
      await vi.waitFor(() => expect(resumer.status('w1')).toBe('unchecked'), WAIT);
      // Each attempt asked for a fresh snapshot: the pages of the first were not read back.
      expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(2);
      expect(service.publicationCount()).toBe(1);
      expect((await createMemoryWorkspaceBackend('w1', database).read(['staging'])).buckets.staging ?? []).toEqual([]);
      for (let n = 0; n < 3; n++) window.dispatchEvent(new Event('focus'));
      window.dispatchEvent(new Event('online'));
      await new Promise((resolve) => setTimeout(resolve, 1_500));
      expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(2);
      expect(await mode(store)).toBe('publishing');
    },
  );

  it('sends nothing while the page is hidden, and goes on once it is shown', { timeout: 30_000 }, async () => {
    visibility = 'hidden';
    const { store, resumer } = await cutShort();
    resumer.start();
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(sent()).toBe(0);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(async () => expect(await mode(store)).toBe('bound'), WAIT);
  });

  it('ends the attempt under way at the session end without another write, and keeps nothing for the next account', { timeout: 30_000 }, async () => {
    const { store, account, resumer } = await cutShort();
    service.fault(PUBLISH, { delayMs: 300, times: 1 });
    resumer.start();
    await vi.waitFor(() => expect(service.requests.some((request) => request.route === PUBLISH)).toBe(true), WAIT);
    account.signOut();
    await account.endSession();
    await new Promise((resolve) => setTimeout(resolve, 1_500));
    expect((await publication(store))?.result).toBeUndefined();
    expect(await mode(store)).toBe('publishing');
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote).toBeUndefined();
    expect(resumer.status('w1')).toBeNull();
  });
});

describe('PublicationResumer with the workspace open', () => {
  async function openSession(store: FlatWorkspaceStore, account: ReturnType<typeof fakeSessionAccount>, resumer: PublicationResumer) {
    const engine = { resume: vi.fn(async () => {}), storage: null } as unknown as WorkspaceEngine;
    const onModeChange = vi.fn();
    const session = new SyncSession({ workspaceId: 'w1', store, engine, account, onModeChange, publications: resumer });
    stops.push(() => session.stop());
    await session.start();
    return { session, engine, onModeChange };
  }

  it('publishes through the open copy, which follows it and then delivers the edit queued meanwhile', { timeout: 30_000 }, async () => {
    const { store, account, resumer } = await cutShort();
    service.fault(PUBLISH, { drop: 'after', times: 1 });
    resumer.start();
    const { engine, onModeChange } = await openSession(store, account, resumer);
    await vi.waitFor(async () => expect(await mode(store)).toBe('bound'), WAIT);
    await vi.waitFor(() => expect(onModeChange).toHaveBeenCalledTimes(1), WAIT);
    expect(engine.resume).toHaveBeenCalled();
    const { binding } = await store.readMetadata();
    await vi.waitFor(() => expect(service.vaultFeed(binding!.id).rows['habits/h1']).toEqual({ id: 'h1', name: 'Walk' }), WAIT);
    await vi.waitFor(async () => expect(await pending(store)).toEqual([]), WAIT);
    expect(service.publicationCount()).toBe(1);
    expect(new Set(operationIds()).size).toBe(1);
  });

  it('ends the attempt on the open copy when it closes, then goes on through a copy of its own: one vault', { timeout: 30_000 }, async () => {
    const { store, account, resumer } = await cutShort();
    service.fault(PUBLISH, { delayMs: 300, times: 1 });
    resumer.start();
    const { session, onModeChange } = await openSession(store, account, resumer);
    await vi.waitFor(() => expect(service.requests.some((request) => request.route === PUBLISH)).toBe(true), WAIT);
    session.stop();
    await vi.waitFor(async () => expect(await mode(store)).toBe('bound'), WAIT);
    expect(onModeChange).not.toHaveBeenCalled();
    expect(service.publicationCount()).toBe(1);
    expect(new Set(operationIds()).size).toBe(1);
  });
});
