import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount, type FakeSessionAccount } from '../../testing/unit/session-account-fake';
import type { WorkspaceBackend, WorkspaceChange } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { putWrite } from '../../store/backend/workspace-backend';
import { acquireNetworkLease, fenceNetwork, LEASE_MS, requestSnapshotRepair } from '../../store/network-lease';
import { metaWrite, type WorkspaceMeta } from '../../store/workspace-meta';
import { backoffDelay } from './backoff';
import { PAGE_STARTED_AT } from './page-runners';
import { DEVICE_FAILURE, PASS_INTERVAL_MS, SyncRunner, type PassResult } from './sync-runner';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => service.reset());
afterEach(() => vi.useRealTimers());

// A signed-in account with a vault on the stub and a bound copy of it on the
// in-memory database; `commits` lists what reached the database, in order.
async function syncing({ intent = 'on', rows = [] as Record<string, unknown>[] } = {}) {
  const owner = service.addAccount({ email: 'ada@example.test' });
  const vault = service.addVault({ ownerId: owner.id, name: 'Plans' });
  if (rows.length > 0) service.seedVaultRows(vault.id, 'actions', rows);
  const { token } = service.issueAccessToken(owner.id);
  const account = fakeSessionAccount(owner.id, token);
  const database = new MemoryWorkspaceDatabase();
  const inner = createMemoryWorkspaceBackend('w1', database);
  const commits: WorkspaceChange[] = [];
  const backend: WorkspaceBackend = Object.assign(Object.create(inner) as WorkspaceBackend, {
    commit: (change: WorkspaceChange) => {
      commits.push(structuredClone(change));
      return inner.commit(change);
    },
  });
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ binding: { id: vault.id, incarnation: vault.incarnation, accountId: owner.id }, intent: intent as 'on' | 'off' });
  commits.length = 0;
  const changed = vi.fn();
  const runner = new SyncRunner({ store, account, changed });
  return { owner, vault, account, store, backend, commits, changed, runner };
}

const bucket = async (backend: WorkspaceBackend, name: 'records' | 'staging' | 'revisions') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;
const metaOf = (change: WorkspaceChange) => change.writes.find((write) => write.bucket === 'meta')?.value as WorkspaceMeta | undefined;
const actions = (count: number) => Array.from({ length: count }, (_, n) => ({ id: `a${n}`, title: `Action ${n}` }));

describe('backoffDelay', () => {
  it.each([
    [1, [800, 1_000, 1_200]],
    [2, [1_600, 2_000, 2_400]],
    [3, [3_200, 4_000, 4_800]],
    [4, [6_400, 8_000, 9_600]],
    [5, [12_800, 16_000, 19_200]],
    [6, [25_600, 30_000, 30_000]],
    [7, [25_600, 30_000, 30_000]],
  ])('attempt %i waits %j for the factors 0.8, 1 and 1.2', (attempt, waits) => {
    expect([0.8, 1, 1.2].map((factor) => backoffDelay(attempt, factor))).toEqual(waits);
  });
});

describe('a pass against the service', () => {
  it('downloads a fresh copy page by page, installs it and leaves no staging behind', async () => {
    const { vault, store, backend, runner, changed } = await syncing({ rows: actions(5) });
    service.setVaultPageSize(vault.id, 2);
    expect(await runner.pass()).toEqual({ kind: 'pulled', keys: null });
    expect(Object.keys(await bucket(backend, 'records'))).toHaveLength(5);
    expect(Object.keys(await bucket(backend, 'revisions'))).toHaveLength(5);
    expect(await bucket(backend, 'staging')).toEqual({});
    expect(await store.readMetadata()).toMatchObject({ cursor: 5, initialized: true, lease: null, cutoverId: 'flat-sync-2026-10-15' });
    expect(service.requestsTo('GET /api/vaults/:id/bootstrap/:token/:page').map((request) => request.path.split('/').pop())).toEqual(['0', '1', '2']);
    expect(changed).toHaveBeenCalledWith(null, undefined, expect.any(Number));
  });

  it("pulls another client's edit as a delta and reports its keys and counters", async () => {
    const { vault, store, backend, runner, changed } = await syncing({ rows: actions(2) });
    await runner.pass();
    service.editVaultRow(vault.id, 'actions', { id: 'a1', title: 'Renamed' });
    service.deleteVaultRow(vault.id, 'actions', 'a0');
    changed.mockClear();
    expect(await runner.pass()).toEqual({ kind: 'pulled', keys: ['actions/a1', 'actions/a0'] });
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a1': { id: 'a1', title: 'Renamed' } });
    expect((await store.readMetadata()).cursor).toBe(4);
    const [keys, before, after] = changed.mock.calls[0]!;
    expect(keys).toEqual(['actions/a1', 'actions/a0']);
    expect(after).toBeGreaterThan(before);
    // Nothing new: no commit beyond the lease's own bookkeeping.
    changed.mockClear();
    expect(await runner.pass()).toEqual({ kind: 'pulled', keys: [] });
    expect(changed).not.toHaveBeenCalled();
  });

  it('installs a snapshot when catchup answers one (a resync) and resumes a cut-short download at its next page', async () => {
    const { vault, store, backend, runner } = await syncing({ rows: actions(6) });
    service.setVaultPageSize(vault.id, 2);
    service.stopVaultPagesAt(vault.id, 2);
    expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'server_error' });
    expect(Object.keys(await bucket(backend, 'staging'))).toHaveLength(3);
    service.stopVaultPagesAt(vault.id, null);
    expect((await runner.pass()).kind).toBe('pulled');
    const pages = service.requestsTo('GET /api/vaults/:id/bootstrap/:token/:page').filter((request) => request.status === 200);
    expect(pages.map((request) => request.path.split('/').pop())).toEqual(['0', '1', '2']);
    expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(1);

    service.editVaultRow(vault.id, 'actions', { id: 'a9', title: 'New' });
    service.resyncVault(vault.id);
    expect(await runner.pass()).toEqual({ kind: 'pulled', keys: null });
    expect(Object.keys(await bucket(backend, 'records'))).toHaveLength(7);
    expect((await store.readMetadata()).cursor).toBe(7);
  });

  it('drops a transfer whose staged page does not parse, as a bad one, and the next pass downloads afresh', async () => {
    const { vault, backend, runner } = await syncing({ rows: actions(4) });
    service.setVaultPageSize(vault.id, 2);
    service.stopVaultPagesAt(vault.id, 1);
    expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'server_error' });
    const [pageKey] = Object.keys(await bucket(backend, 'staging')).filter((key) => key.endsWith(':0'));
    await backend.commit({ expectedCounter: await counterOf(backend), writes: [putWrite('staging', pageKey!, '{"data": {"actions": [')] });
    service.stopVaultPagesAt(vault.id, null);
    expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'invalid_snapshot' });
    expect(await bucket(backend, 'staging')).toEqual({});
    expect((await runner.pass()).kind).toBe('pulled');
    expect(Object.keys(await bucket(backend, 'records'))).toHaveLength(4);
    expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(2);
  });

  it('says a failure of this device is its own, not the service’s, and keeps the error', async () => {
    const { store, runner } = await syncing({ rows: actions(2) });
    const full = new Error('database or disk is full');
    vi.spyOn(store, 'change').mockRejectedValue(full);
    expect(await runner.pass()).toEqual({ kind: 'failed', reason: DEVICE_FAILURE, error: full });
  });

  it('reads back only the pages an earlier pass staged, and stages each page with its checkpoint', async () => {
    const { vault, backend, runner, commits } = await syncing({ rows: actions(4) });
    service.setVaultPageSize(vault.id, 1);
    const pagesRead: string[] = [];
    const readKeys = backend.readKeys.bind(backend);
    vi.spyOn(backend, 'readKeys').mockImplementation(async (name, keys) => {
      if (name === 'staging') pagesRead.push(...keys.filter((key) => !key.includes(':checkpoint:')).map((key) => key.split(':').pop()!));
      return readKeys(name, keys);
    });
    service.stopVaultPagesAt(vault.id, 2);
    await runner.pass();
    const staged = commits.filter((change) => change.writes.some((write) => write.bucket === 'staging' && !write.key!.includes(':checkpoint:')));
    expect(staged.map((change) => change.writes.filter((write) => write.bucket === 'staging').map((write) => write.key!.split(':').pop()))).toEqual([
      ['0', 'snapshot'],
      ['1', 'snapshot'],
    ]);
    service.stopVaultPagesAt(vault.id, null);
    expect((await runner.pass()).kind).toBe('pulled');
    expect(Object.keys(await bucket(backend, 'records'))).toHaveLength(4);
    expect(pagesRead).toEqual(['0', '1']);
  });

  it('renews the lease right before every fenced step', async () => {
    const { vault, backend, runner, commits } = await syncing({ rows: actions(5) });
    service.setVaultPageSize(vault.id, 1);
    await runner.pass();
    service.editVaultRow(vault.id, 'actions', { id: 'a1', title: 'x' });
    await runner.pass();
    const touchesData = (change: WorkspaceChange) => change.writes.some((write) => write.bucket !== 'meta');
    const installs = (change: WorkspaceChange | undefined) => change?.writes.some((write) => write.bucket === 'records' && 'clear' in write) === true;
    // The staging clean-up belongs to the install before it and runs under its token.
    const fenced = commits
      .map((change, index) => ({ change, index }))
      .filter(({ change, index }) => touchesData(change) && !installs(commits[index - 1]));
    expect(fenced.length).toBeGreaterThan(6);
    for (const { index } of fenced) {
      const previous = commits[index - 1]!;
      expect(touchesData(previous)).toBe(false);
      // The step before is a renewal: the same lease, moved on.
      const renewed = metaOf(previous)!.lease!;
      expect(metaOf(commits[index]!)!.lease).toEqual(renewed);
    }
    expect(await counterOf(backend)).toBe(commits.length + 1);
  });

  it('ends the pass without a write while another owner holds the lease', async () => {
    const { store, backend, runner } = await syncing({ rows: actions(1) });
    await acquireNetworkLease(store, 'another-window');
    const counter = await counterOf(backend);
    expect(await runner.pass()).toEqual({ kind: 'busy' });
    expect(await counterOf(backend)).toBe(counter);
  });

  describe('a lease held when the pass starts', () => {
    // The runner's clock a second into the page; each lease is still live by its time.
    const NOW = PAGE_STARTED_AT + 1_000;
    it.each<[string, PassResult['kind'], (others: { foreign: string; ofThisPage: string }) => [string, number]]>([
      ['another run, renewed before this page started', 'pulled', ({ foreign }) => [foreign, PAGE_STARTED_AT - 1]],
      ['another run, renewed after this page started', 'busy', ({ foreign }) => [foreign, PAGE_STARTED_AT + 500]],
      ['another runner of this page, renewed before it started', 'busy', ({ ofThisPage }) => [ofThisPage, PAGE_STARTED_AT - 1]],
    ])('by %s: the pass is %s', async (_case, kind, holder) => {
      const { store, account } = await syncing({ rows: actions(2) });
      const [owner, renewedAt] = holder({ foreign: 'a-run-that-ended', ofThisPage: new SyncRunner({ store, account }).owner });
      const held = (await acquireNetworkLease(store, owner, renewedAt))!;
      expect(held).not.toBeNull();
      expect(renewedAt + LEASE_MS).toBeGreaterThan(NOW);
      const runner = new SyncRunner({ store, account, now: () => NOW });
      expect((await runner.pass()).kind).toBe(kind);
      const { lease, cursor } = await store.readMetadata();
      if (kind === 'busy') {
        expect(lease).toEqual({ owner, token: held.token, until: renewedAt + LEASE_MS });
        expect(cursor).toBeNull();
      } else {
        expect(lease).toBeNull();
        expect(cursor).toBe(2);
      }
    });
  });

  it.each<[string, number, string, boolean]>([
    ['a 403', 403, 'forbidden', false],
    ['a 404', 404, 'vault_not_found', false],
    ['a 401', 401, 'unauthenticated', true],
  ])('after %s in the pull gives the lease back unless the credential is the cause', async (_case, status, reason, kept) => {
    const { store, runner } = await syncing({ rows: actions(1) });
    await runner.pass();
    service.fault('GET /api/vaults/:id/catchup', { status, times: 1 });
    expect(await runner.pass()).toEqual({ kind: 'failed', reason });
    const { lease } = await store.readMetadata();
    if (kept) expect(lease).toMatchObject({ owner: runner.owner });
    else expect(lease).toBeNull();
  });

  describe('a staged snapshot that does not install', () => {
    const BOOTSTRAPS = 'POST /api/vaults/:id/bootstrap';
    const stagingKeys = async (backend: WorkspaceBackend) => Object.keys(await bucket(backend, 'staging'));
    async function put(backend: WorkspaceBackend, entries: Record<string, unknown>) {
      const { counter } = await backend.read([]);
      await backend.commit({ expectedCounter: counter, writes: Object.entries(entries).map(([key, value]) => putWrite('staging', key, value)) });
    }

    it('is removed when a page fails its checks, and the next pass downloads a new one', async () => {
      const { vault, store, backend, runner } = await syncing({ rows: actions(4) });
      service.setVaultPageSize(vault.id, 2);
      service.stopVaultPagesAt(vault.id, 1);
      await runner.pass();
      const staged = await bucket(backend, 'staging');
      const pageKey = Object.keys(staged).find((key) => key.endsWith(':0'))!;
      // A live row whose revision says it is deleted.
      const page = JSON.parse(staged[pageKey] as string) as { revisions: { deleted: boolean }[] };
      page.revisions[0]!.deleted = true;
      await put(backend, { [pageKey]: JSON.stringify(page) });
      service.stopVaultPagesAt(vault.id, null);
      expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'invalid_snapshot' });
      expect(await stagingKeys(backend)).toEqual([]);
      expect(await runner.pass()).toEqual({ kind: 'pulled', keys: null });
      expect(service.requestsTo(BOOTSTRAPS)).toHaveLength(2);
      expect(await store.readMetadata()).toMatchObject({ cursor: 4, initialized: true });
    });

    it('is removed when it is older than the copy (a clean-up skipped before a repair), and the repair then completes', async () => {
      const { vault, store, backend, commits, runner } = await syncing({ rows: actions(3) });
      await runner.pass();
      // What the install's clean-up removed, put back as if it had not run.
      const stagedThen = Object.fromEntries(
        commits.flatMap((change) => change.writes).filter((write) => write.bucket === 'staging' && !write.delete).map((write) => [write.key, write.value]),
      );
      expect(Object.keys(stagedThen).length).toBeGreaterThan(1);
      service.editVaultRow(vault.id, 'actions', { id: 'a1', title: 'Later' });
      await runner.pass();
      await put(backend, stagedThen);
      await requestSnapshotRepair(store);
      expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'stale_snapshot' });
      expect(await stagingKeys(backend)).toEqual([]);
      expect(await runner.pass()).toEqual({ kind: 'pulled', keys: null });
      expect(await store.readMetadata()).toMatchObject({ cursor: 4, repairRequested: false });
      expect((await bucket(backend, 'records'))['actions/a1']).toEqual({ id: 'a1', title: 'Later' });
    });

    it('is removed, pages and all, when the service has forgotten it', async () => {
      const { vault, backend, runner } = await syncing({ rows: actions(4) });
      service.setVaultPageSize(vault.id, 1);
      service.stopVaultPagesAt(vault.id, 2);
      await runner.pass();
      expect(await stagingKeys(backend)).toHaveLength(3);
      service.stopVaultPagesAt(vault.id, null);
      service.forgetVaultTransfers(vault.id);
      expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'transfer_expired' });
      expect(await stagingKeys(backend)).toEqual([]);
      expect((await runner.pass()).kind).toBe('pulled');
    });
  });

  it.each<[string, (context: { store: FlatWorkspaceStore; account: FakeSessionAccount }) => Promise<void> | void, string]>([
    ['a fence', ({ store }) => fenceNetwork(store), 'stale_worker'],
    ['an account switch', ({ account }) => account.switchAccount('someone-else', 'token-2'), 'account_changed'],
    ['a sign-out', ({ account }) => account.signOut(), 'account_changed'],
  ])('writes nothing after %s during a request', async (_case, interrupt, reason) => {
    const context = await syncing({ rows: actions(2) });
    const { vault, backend, runner } = context;
    await runner.pass();
    service.editVaultRow(vault.id, 'actions', { id: 'a1', title: 'late' });
    service.fault('GET /api/vaults/:id/catchup', { delayMs: reason === 'stale_worker' ? 300 : 3_000 });
    const pass = runner.pass();
    await vi.waitFor(() => expect(service.requestsTo('GET /api/vaults/:id/catchup')).toHaveLength(1));
    await interrupt(context);
    const counter = await counterOf(backend);
    expect(await pass).toEqual({ kind: 'failed', reason });
    // An account change aborts the request at once: the stub is still holding its answer back.
    if (reason === 'account_changed') expect(service.requestsTo('GET /api/vaults/:id/catchup')[0]!.status).toBeUndefined();
    expect(await counterOf(backend)).toBe(counter);
    expect((await bucket(backend, 'records'))['actions/a1']).toEqual({ id: 'a1', title: 'Action 1' });
  });

  it('does nothing for a copy with sync off, and ends before the lease on another writer policy', async () => {
    const off = await syncing({ intent: 'off' });
    expect(await off.runner.pass()).toEqual({ kind: 'idle' });
    service.reset();
    const { backend, runner } = await syncing();
    service.route('GET /api/vaults/:id/writer-policy', () => ({ status: 200, body: { protocol: 5, cutoverId: 'later' } }));
    const counter = await counterOf(backend);
    expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'upgrade_required' });
    expect(await counterOf(backend)).toBe(counter);
  });
});

describe('pacing', () => {
  // Passes that need no network: sync off (idle) or nobody signed in (failed).
  async function paced(signedIn: boolean, afterPass?: (runner: SyncRunner) => void) {
    const { store, runner: _unused, account } = await syncing({ intent: signedIn ? 'off' : 'on' });
    if (!signedIn) account.signOut();
    const passes: PassResult[] = [];
    vi.useFakeTimers();
    const runner: SyncRunner = new SyncRunner({
      store,
      account,
      onPass: (result) => {
        passes.push(result);
        afterPass?.(runner);
      },
    });
    return { store, runner, passes };
  }
  const settle = () => vi.advanceTimersByTimeAsync(0);

  it('passes at once on a wake, else 2,000 ms after the last pass ended', async () => {
    const { runner, passes } = await paced(true);
    runner.start();
    await settle();
    expect(passes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(PASS_INTERVAL_MS - 1);
    expect(passes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(passes).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(500);
    runner.wake();
    await settle();
    expect(passes).toHaveLength(3);
    // The wake started the count again.
    await vi.advanceTimersByTimeAsync(PASS_INTERVAL_MS - 1);
    expect(passes).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(1);
    expect(passes).toHaveLength(4);
    runner.stop();
    await vi.advanceTimersByTimeAsync(10 * PASS_INTERVAL_MS);
    expect(passes).toHaveLength(4);
  });

  it('keeps one chain of passes when a wake comes in the moment a pass ends, and stop() leaves no timer', async () => {
    // The wake comes a few microtasks after the pass's result is out, in turn at each depth.
    for (let depth = 0; depth <= 8; depth++) {
      service.reset();
      let woken = false;
      const later = (left: number, then: () => void): void => (left === 0 ? then() : queueMicrotask(() => later(left - 1, then)));
      const { runner, passes } = await paced(true, (self) => {
        if (!woken) later(depth, () => self.wake());
        woken = true;
      });
      runner.start();
      await settle();
      expect(passes).toHaveLength(2);
      expect(vi.getTimerCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(5 * PASS_INTERVAL_MS);
      expect(passes).toHaveLength(7);
      runner.stop();
      expect(vi.getTimerCount()).toBe(0);
      vi.useRealTimers();
    }
  });

  it('keeps one chain when it is started again while the pass its stop cut off is still under way', async () => {
    const { store, account } = await syncing({ intent: 'off' });
    vi.useFakeTimers();
    let open!: () => void;
    const slot = new Promise<void>((resolve) => (open = resolve));
    const passes: PassResult[] = [];
    const runner = new SyncRunner({
      store,
      account,
      intervalMs: 30_000,
      passSlot: async () => {
        await slot;
        return () => undefined;
      },
      onPass: (result) => passes.push(result),
    });
    runner.start();
    await settle();
    // Stopped while its pass waits for a slot, and started again with a later first pass.
    runner.stop();
    runner.start(10_000);
    open();
    await settle();
    expect(passes).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(1);
    await vi.advanceTimersByTimeAsync(90_000);
    // One pass per pace, not two chains' worth.
    expect(passes).toHaveLength(4);
    runner.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ['nothing queued: the slower interval', false, 30_000],
    ['entries queued: the open workspace pace', true, PASS_INTERVAL_MS],
  ])('with a slower interval and %s', async (_case, queued, pause) => {
    const { store, account } = await syncing({ intent: 'off' });
    if (queued) {
      await store.change([], (_read, meta) => {
        meta.initialized = true;
        meta.cursor = 0;
        return [metaWrite(meta)];
      });
      await store.write(
        { actions: [{ type: 'upsert', key: 'actions/a1', doc: { id: 'a1', title: 'New' } }] },
        {
          id: '00000000-0000-4000-8000-000000000001',
          action: 'createAction',
          args: { id: 'a1', input: { title: 'New' } },
          clientMutatedAt: '2026-03-01T10:00:00.000Z',
        },
      );
    }
    const passes: PassResult[] = [];
    vi.useFakeTimers();
    const runner = new SyncRunner({ store, account, intervalMs: 30_000, onPass: (result) => passes.push(result) });
    expect(await runner.hasQueuedEntries()).toBe(queued);
    runner.start();
    await settle();
    expect(passes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(pause - 1);
    expect(passes).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(passes).toHaveLength(2);
    runner.stop();
  });

  it('waits the longer of 2,000 ms and the back-off after failed passes', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const { runner, passes } = await paced(false);
    runner.start();
    const times: number[] = [];
    const start = Date.now();
    for (let n = 0; n < 5; n++) {
      await vi.advanceTimersToNextTimerAsync();
      times.push(Date.now() - start);
    }
    runner.stop();
    expect(passes.every((result) => result.kind === 'failed' && result.reason === 'unauthenticated')).toBe(true);
    // After 1, 2, 3, 4 and 5 failures: 2,000, 2,000, 4,000, 8,000, 16,000 ms.
    expect(times).toEqual([2_000, 4_000, 8_000, 16_000, 32_000]);
    vi.mocked(Math.random).mockRestore();
  });
});
