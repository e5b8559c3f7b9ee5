// The workers of the copies that are not open, against the service stub, the
// real catalog in local storage and copies on the memory workspace database.
import 'fake-indexeddb/auto';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount, type FakeSessionAccount } from '../../testing/unit/session-account-fake';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { setIntent } from '../../store/network-lease';
import { catalogWorkspaceStorage } from '../catalog/catalog-workspace-storage';
import { updateWorkspaceCatalog, withReadyEntry, type WorkspaceCatalog, type WorkspaceCatalogEntry } from '../catalog/workspace-catalog';
import { SyncRunner } from '../runner/sync-runner';
import { removeWorkspaceCopy } from '../workspace-removal';
import { holdCopy, releaseOnHandOver } from './held-copies';
import { InactiveVaultWorkers } from './inactive-vault-workers';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());

const POLICY = 'GET /api/vaults/:id/writer-policy';
const RUN = 'POST /api/vaults/:id/run';
// Generous: the passes go over real sockets on a machine that may be busy.
const WAIT = { timeout: 10_000 };

let database: MemoryWorkspaceDatabase;
let visibility: DocumentVisibilityState = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
const running: InactiveVaultWorkers[] = [];

beforeEach(() => {
  service.reset();
  window.localStorage.clear();
  database = new MemoryWorkspaceDatabase();
  visibility = 'visible';
  slowOpening = null;
});
afterEach(() => {
  for (const workers of running.splice(0)) workers.stop();
});

const storeOf = (id: string) => new FlatWorkspaceStore(createMemoryWorkspaceBackend(id, database));
const passesOf = (vaultId: string) => service.requestsTo(POLICY).filter((request) => request.path.includes(`/${vaultId}/`)).length;
const vaultRequests = () => service.requests.filter((request) => request.path.startsWith('/api/vaults/')).length;
const settle = (ms = 300) => new Promise((resolve) => setTimeout(resolve, ms));

interface Copy {
  id: string;
  vaultId: string;
  entry: WorkspaceCatalogEntry;
}

// An account with its vaults on the stub; each copy bound on the memory database under a catalog entry.
async function accountWith(specs: { id: string; intent?: 'on' | 'off'; ready?: boolean; member?: string }[]) {
  const owner = service.addAccount({ email: 'ada@example.test' });
  const account = fakeSessionAccount(owner.id, service.issueAccessToken(owner.id).token);
  const copies: Record<string, Copy> = {};
  for (const { id, intent = 'on', ready = true, member = owner.id } of specs) {
    const vault = service.addVault({ ownerId: owner.id, name: id });
    service.seedVaultRows(vault.id, 'actions', [{ id: `${id}-1`, title: `In ${id}` }]);
    await storeOf(id).initialize({ binding: { id: vault.id, incarnation: vault.incarnation, accountId: member }, intent });
    const entry: WorkspaceCatalogEntry = {
      name: id,
      vault: { remote: { id: vault.id, incarnation: vault.incarnation }, memberAccountId: member, syncIntent: intent },
      initialization: { state: ready ? 'ready' : 'downloading' },
    };
    copies[id] = { id, vaultId: vault.id, entry };
  }
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    active: 'open',
    workspaces: {
      open: { name: 'Open', vault: { syncIntent: 'off' }, initialization: { state: 'ready' } },
      ...Object.fromEntries(Object.values(copies).map((copy) => [copy.id, copy.entry])),
    },
  }));
  return { owner, account, copies };
}

// While set, the workers' openings wait for it (a host slow to open a copy).
let slowOpening: Promise<void> | null = null;

// The backends tell whether their file is there, as the host's do with a read that never creates it.
const backendOf = async (id: string) => {
  await slowOpening;
  return Object.assign(createMemoryWorkspaceBackend(id, database), {
    fileState: async () => (database.exists(`flat_v1_${id}`) ? ('present' as const) : ('missing' as const)),
  });
};

function started(account: FakeSessionAccount, intervalMs?: number) {
  const workers = new InactiveVaultWorkers({
    account,
    environment: catalogWorkspaceStorage(backendOf),
    ...(intervalMs === undefined ? {} : { intervalMs }),
  });
  running.push(workers);
  workers.start();
  return workers;
}

// A downloaded copy with one edit queued (a copy can be edited only once it holds the vault's state).
async function queueEdit(account: FakeSessionAccount, id: string, n: number): Promise<void> {
  const store = storeOf(id);
  expect((await new SyncRunner({ store, account }).pass()).kind).toBe('pulled');
  await store.write(
    { actions: [{ type: 'upsert', key: `actions/${id}-2`, doc: { id: `${id}-2`, title: 'New' } }] },
    {
      id: `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`,
      action: 'createAction',
      args: { id: `${id}-2`, input: { title: 'New' } },
      clientMutatedAt: '2026-03-01T10:00:00.000Z',
    },
  );
}

const entryChange = (id: string, change: (entry: WorkspaceCatalogEntry) => WorkspaceCatalogEntry) => (catalog: WorkspaceCatalog) => ({
  ...catalog,
  workspaces: { ...catalog.workspaces, [id]: change(catalog.workspaces[id]!) },
});
const withIntent = (intent: 'on' | 'off') => (entry: WorkspaceCatalogEntry) => ({ ...entry, vault: { ...entry.vault, syncIntent: intent } });

describe('InactiveVaultWorkers', () => {
  it('runs a worker on each other bound, ready copy with sync on, and follows the catalog', { timeout: 30_000 }, async () => {
    const { account, copies } = await accountWith([
      { id: 'a' },
      { id: 'b', ready: false },
      { id: 'c', intent: 'off' },
      { id: 'd', member: 'someone-else' },
      { id: 'e' },
      { id: 'f' },
    ]);
    const workers = started(account);
    await vi.waitFor(() => expect(workers.ids().sort()).toEqual(['a', 'e', 'f']), WAIT);
    // Each worker's first pass downloads its copy.
    await vi.waitFor(async () => expect((await storeOf('a').readMetadata()).cursor).toBe(1), WAIT);
    expect(passesOf(copies.b!.vaultId) + passesOf(copies.c!.vaultId) + passesOf(copies.d!.vaultId)).toBe(0);

    // Becoming ready, switched off, opened, removed.
    await updateWorkspaceCatalog((catalog) => withReadyEntry(catalog, 'b'));
    await vi.waitFor(() => expect(workers.ids()).toContain('b'), WAIT);
    await updateWorkspaceCatalog(entryChange('a', withIntent('off')));
    await vi.waitFor(() => expect(workers.ids()).not.toContain('a'), WAIT);
    // The catalog's active copy keeps its worker while no session holds it (the entry screen shows).
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: 'b' }));
    await settle();
    expect(workers.ids()).toContain('b');
    // A session holds it: its worker stops at once, before the session's next step.
    const release = holdCopy('b');
    expect(workers.ids()).not.toContain('b');
    await removeWorkspaceCopy('e', { backend: async (id) => createMemoryWorkspaceBackend(id, database) });
    await vi.waitFor(() => expect(workers.ids().sort()).toEqual(['f']), WAIT);

    // The session closed the copy: its worker comes back.
    release();
    await vi.waitFor(() => expect(workers.ids().sort()).toEqual(['b', 'f']), WAIT);
  });

  it('leaves a downloaded copy to the session that opens it: no worker starts on it in between', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a', ready: false }]);
    const workers = started(account);
    const download = holdCopy('a');
    await updateWorkspaceCatalog((catalog) => withReadyEntry(catalog, 'a'));
    // The download has ended; the screen opens the copy, whose session then holds it.
    releaseOnHandOver('a', download);
    await settle();
    const session = holdCopy('a');
    await settle();
    expect(workers.ids()).toEqual([]);
    expect(passesOf(copies.a!.vaultId)).toBe(0);
    session();
    await vi.waitFor(() => expect(workers.ids()).toEqual(['a']), WAIT);
  });

  it('removes a copy only once its worker has ended the step under way, and leaves no file behind', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a' }]);
    // The stub holds the worker's first request.
    service.fault(POLICY, { delayMs: 1_000, times: 1 });
    const workers = started(account);
    await vi.waitFor(() => expect(passesOf(copies.a!.vaultId)).toBe(1), WAIT);
    await removeWorkspaceCopy('a', { backend: async (id) => createMemoryWorkspaceBackend(id, database) });
    expect(workers.ids()).toEqual([]);
    await settle(1_500);
    expect(database.exists('flat_v1_a')).toBe(false);
  });

  it('removes a copy only once a worker opening it meanwhile has closed it again, and leaves no file behind', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a' }]);
    const workers = started(account);
    await vi.waitFor(() => expect(passesOf(copies.a!.vaultId)).toBe(1), WAIT);
    await vi.waitFor(async () => expect((await storeOf('a').readMetadata()).lease).toBeNull(), WAIT);
    // A session had the copy; as it lets go, the worker opens it again, slowly, and the removal comes meanwhile.
    const session = holdCopy('a');
    await settle();
    let opened!: () => void;
    slowOpening = new Promise((resolve) => (opened = resolve));
    session();
    const removal = removeWorkspaceCopy('a', { backend: async (id) => createMemoryWorkspaceBackend(id, database) });
    await settle();
    opened();
    await removal;
    await settle(500);
    expect(workers.ids()).toEqual([]);
    expect(database.exists('flat_v1_a')).toBe(false);
  });

  it('removes a copy whose worker waits for a pass slot without waiting for the passes that hold the slots', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a' }, { id: 'b' }, { id: 'c' }]);
    for (const [n, id] of ['a', 'b', 'c'].entries()) await queueEdit(account, id, n + 1);
    const before = service.requestsTo(POLICY).length;
    // All three are due at once; the two passes that get the slots are held by the stub.
    service.fault(POLICY, { delayMs: 4_000, times: 2 });
    started(account, 60_000);
    await vi.waitFor(() => expect(service.requestsTo(POLICY)).toHaveLength(before + 2), WAIT);
    await settle();
    const asked = service.requestsTo(POLICY).slice(before).map((request) => request.path.split('/')[3]);
    const waiting = Object.values(copies).find((copy) => !asked.includes(copy.vaultId))!;
    const removing = Date.now();
    await removeWorkspaceCopy(waiting.id, { backend: async (id) => createMemoryWorkspaceBackend(id, database) });
    expect(Date.now() - removing).toBeLessThan(2_000);
    expect(database.exists(`flat_v1_${waiting.id}`)).toBe(false);
    // Its worker sent nothing: the one pass is the one that downloaded the copy before the edit.
    expect(passesOf(waiting.vaultId)).toBe(1);
  });

  it('stops a worker whose copy’s file has gone, without making it anew', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a' }]);
    const workers = started(account, 200);
    await vi.waitFor(async () => expect((await storeOf('a').readMetadata()).cursor).toBe(1), WAIT);
    // Another window removed the file.
    await database.delete('flat_v1_a');
    await vi.waitFor(() => expect(workers.ids()).toEqual([]), WAIT);
    const passes = passesOf(copies.a!.vaultId);
    await settle(600);
    expect(database.exists('flat_v1_a')).toBe(false);
    expect(passesOf(copies.a!.vaultId)).toBe(passes);
  });

  it('stops a worker whose copy was switched off in its store', { timeout: 20_000 }, async () => {
    const { account } = await accountWith([{ id: 'a' }]);
    const workers = started(account, 200);
    await vi.waitFor(() => expect(workers.ids()).toEqual(['a']), WAIT);
    await setIntent(storeOf('a'), 'off');
    await vi.waitFor(() => expect(workers.ids()).toEqual([]), WAIT);
    // Looked at again, it stays without a worker: its store says off.
    await workers.reconcile();
    expect(workers.ids()).toEqual([]);
  });

  it('never runs two runners on one copy, however often it is told to look again', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a' }]);
    const workers = started(account);
    for (let n = 0; n < 5; n++) {
      void updateWorkspaceCatalog((catalog) => ({ ...catalog, touched: n }));
      window.dispatchEvent(new Event('kest:auth-changed'));
      void workers.reconcile();
    }
    await vi.waitFor(() => expect(passesOf(copies.a!.vaultId)).toBe(1), WAIT);
    await settle(500);
    expect(workers.ids()).toEqual(['a']);
    expect(passesOf(copies.a!.vaultId)).toBe(1);
    // The lease holds none: a second owner would have met it.
    expect((await storeOf('a').readMetadata()).lease).toBeNull();
  });

  it.each<[string, (account: FakeSessionAccount) => Promise<void> | void]>([
    [
      'a sign-out',
      async (account) => {
        account.signOut();
        await account.endSession();
      },
    ],
    [
      'an account change',
      (account) => {
        account.switchAccount('another-account', 'token-2');
        window.dispatchEvent(new Event('kest:auth-changed'));
      },
    ],
  ])('stops every worker at %s and sends nothing more', { timeout: 20_000 }, async (_case, change) => {
    const { account, copies } = await accountWith([{ id: 'a' }, { id: 'b' }]);
    // Delivery held off, so both have a queue and pass at the short pace.
    service.fault(RUN, { status: 503 });
    await queueEdit(account, 'a', 1);
    await queueEdit(account, 'b', 2);
    const workers = started(account, 60_000);
    await vi.waitFor(() => expect(passesOf(copies.a!.vaultId) + passesOf(copies.b!.vaultId)).toBeGreaterThanOrEqual(4), { timeout: 15_000 });
    await change(account);
    expect(workers.ids()).toEqual([]);
    // A request already on its way when the passes were cut off may still arrive.
    await settle(500);
    const sent = vaultRequests();
    window.dispatchEvent(new Event('focus'));
    window.dispatchEvent(new Event('online'));
    // Longer than the short pace of a copy with a queue.
    await settle(4_000);
    expect(vaultRequests()).toBe(sent);
  });

  it('pulls a copy with nothing queued at its slow pace; one with a queue at once and on focus', { timeout: 30_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'idle' }, { id: 'queued' }]);
    await queueEdit(account, 'queued', 9);
    service.fault(RUN, { status: 503 });
    const before = passesOf(copies.queued!.vaultId);
    started(account, 60_000);
    await vi.waitFor(() => expect(service.requestsTo(RUN)).toHaveLength(1), WAIT);
    // Still queued (refused with 503): the next pass follows at the open workspace's pace, back-off aside.
    await vi.waitFor(() => expect(passesOf(copies.queued!.vaultId)).toBeGreaterThanOrEqual(before + 2), WAIT);
    const queuedPasses = passesOf(copies.queued!.vaultId);
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(passesOf(copies.queued!.vaultId)).toBeGreaterThan(queuedPasses), WAIT);
    // Neither the pace nor the focus reached the copy with nothing queued: its one pass at the start.
    expect(passesOf(copies.idle!.vaultId)).toBe(1);
  });

  it('runs at most two passes at once, and spreads the first passes of idle copies over the pace', { timeout: 30_000 }, async () => {
    const { account } = await accountWith([{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }]);
    for (const [n, id] of ['a', 'b', 'c', 'd'].entries()) await queueEdit(account, id, n + 1);
    // Every copy has a queue, so all are due at once; each pass is held a while by the stub.
    service.fault(POLICY, { delayMs: 600, times: 4 });
    const before = service.requestsTo(POLICY).length;
    started(account, 60_000);
    await vi.waitFor(() => expect(service.requestsTo(POLICY)).toHaveLength(before + 4), WAIT);
    const at = service.requestsTo(POLICY).slice(before).map((request) => request.at);
    // The third and fourth waited for a slot: a held pass ended first.
    expect(at[2]! - at[0]!).toBeGreaterThanOrEqual(500);
    expect(at[3]! - at[1]!).toBeGreaterThanOrEqual(500);

    service.reset();
    window.localStorage.clear();
    const idle = await accountWith([{ id: 'e' }, { id: 'f' }, { id: 'g' }, { id: 'h' }]);
    started(idle.account, 2_000);
    await vi.waitFor(() => expect(service.requestsTo(POLICY)).toHaveLength(4), WAIT);
    const spread = service.requestsTo(POLICY).map((request) => request.at);
    // One every 500 ms of the 2,000 ms pace, not four at once.
    for (let n = 1; n < 4; n++) expect(spread[n]! - spread[n - 1]!).toBeGreaterThanOrEqual(400);
  });

  it('keeps the spread of first passes not made yet across a hide and a show', { timeout: 20_000 }, async () => {
    const { account } = await accountWith([{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }]);
    // First passes due 0, 2,000, 4,000 and 6,000 ms after the start.
    started(account, 8_000);
    await vi.waitFor(() => expect(service.requestsTo(POLICY)).toHaveLength(1), WAIT);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await settle(1_000);
    expect(service.requestsTo(POLICY)).toHaveLength(1);
    await vi.waitFor(() => expect(service.requestsTo(POLICY)).toHaveLength(2), WAIT);
  });

  it('pauses the workers while the page is hidden; shown again, only a due worker passes, and an idle one is not fenced', { timeout: 20_000 }, async () => {
    const { account, copies } = await accountWith([{ id: 'a' }, { id: 'b' }, { id: 'c' }, { id: 'd' }]);
    const workers = started(account, 4_000);
    await vi.waitFor(async () => {
      for (const id of ['a', 'b', 'c', 'd']) expect((await storeOf(id).readMetadata()).cursor).toBe(1);
    }, WAIT);
    const generations = await Promise.all(['a', 'b', 'c', 'd'].map(async (id) => (await storeOf(id).readMetadata()).generation));
    const policies = service.requestsTo(POLICY).length;
    for (let n = 0; n < 3; n++) {
      visibility = 'hidden';
      document.dispatchEvent(new Event('visibilitychange'));
      visibility = 'visible';
      document.dispatchEvent(new Event('visibilitychange'));
    }
    await settle(500);
    expect(service.requestsTo(POLICY).length).toBe(policies);
    expect(await Promise.all(['a', 'b', 'c', 'd'].map(async (id) => (await storeOf(id).readMetadata()).generation))).toEqual(generations);
    expect(workers.ids().sort()).toEqual(['a', 'b', 'c', 'd']);

    // A pass under way when the page hides is cut off and its copy fenced; shown again once due, it passes.
    service.fault(POLICY, { delayMs: 1_000, times: 1 });
    await vi.waitFor(() => expect(service.requestsTo(POLICY).length).toBe(policies + 1), WAIT);
    const cut = service.requestsTo(POLICY).at(-1)!.path.split('/')[3]!;
    const id = Object.values(copies).find((copy) => copy.vaultId === cut)!.id;
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(async () => expect((await storeOf(id).readMetadata()).generation).not.toBe(generations[['a', 'b', 'c', 'd'].indexOf(id)]), WAIT);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.waitFor(() => expect(passesOf(cut)).toBeGreaterThanOrEqual(3), WAIT);
  });
});
