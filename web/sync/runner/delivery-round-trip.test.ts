// Delivery against the service stub: what the runner sends is applied to the
// stub's vault, hashed there with the interface's own encoding, and comes
// back through the feed.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import type { RowOp } from '../../engine/row-op';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import type { WorkspaceBackend } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import type { OutboxEntry } from '../../store/outbox/outbox-entry';
import { SyncRunner } from './sync-runner';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => service.reset());
afterEach(() => vi.restoreAllMocks());

const AT = '2026-03-01T10:00:00.000Z';
const RUN = 'POST /api/vaults/:id/run';
const op = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

// A bound copy already holding the vault's actions a1 and a2, as the engine would show them.
async function synced() {
  const clock = { now: 1_750_000_000_000 };
  const owner = service.addAccount({ email: 'ada@example.test' });
  const vault = service.addVault({ ownerId: owner.id, name: 'Plans' });
  service.seedVaultRows(vault.id, 'actions', [
    { id: 'a1', title: 'one' },
    { id: 'a2', title: 'two' },
  ]);
  const { token } = service.issueAccessToken(owner.id);
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: { id: vault.id, incarnation: vault.incarnation, accountId: owner.id }, intent: 'on' });
  const changed = vi.fn();
  const runner = new SyncRunner({ store, account: fakeSessionAccount(owner.id, token), changed, now: () => clock.now });
  expect(await runner.pass()).toMatchObject({ kind: 'pulled' });
  const meta = await store.readMetadata();
  store.view = { cursor: meta.cursor, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  return { clock, vault, store, backend: store.database, runner, changed };
}

const upsert = (key: string, doc: Record<string, unknown>): Record<string, RowOp[]> => ({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc }] });
const edit = (id: string, action: string, args: MutationRecord['args']): MutationRecord => ({ id, action, args, clientMutatedAt: AT });
const retitle = (store: FlatWorkspaceStore, n: number, id: string, title: string) =>
  store.write(upsert(`actions/${id}`, { id, title }), edit(op(n), 'updateAction', { id, input: { title } }));
/** b creates a goal naming the person a creates, so it requires a. */
async function personAndGoal(store: FlatWorkspaceStore) {
  await store.write(upsert('people/p1', { id: 'p1', name: 'P' }), edit(op(1), 'createPerson', { id: 'p1', input: { name: 'P' } }));
  await store.write(upsert('goals/g1', { id: 'g1', person_id: 'p1' }), edit(op(2), 'createGoal', { id: 'g1', input: { personId: 'p1' } }));
}

const bucket = async (backend: WorkspaceBackend, name: 'outbox' | 'records' | 'rejected' | 'jobs') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const entryOf = async (backend: WorkspaceBackend, id: string) => (await bucket(backend, 'outbox'))[id] as OutboxEntry | undefined;

describe('delivery round trip', () => {
  it('applies an edit, waits for the feed and retires it when the pull reaches its cursor', async () => {
    const { vault, store, backend, runner } = await synced();
    await retitle(store, 1, 'a1', 'first');
    await store.write(upsert('tags/t1', { id: 't1', name: 'T' }), edit(op(2), 'createTag', { id: 't1', input: { name: 'T' } }));
    await runner.pass();
    for (const id of [op(1), op(2)]) expect((await entryOf(backend, id))!.status).toBe('awaiting-feed');
    expect(service.vaultFeed(vault.id).rows).toMatchObject({ 'actions/a1': { id: 'a1', title: 'first' }, 'tags/t1': { id: 't1', name: 'T' } });

    await runner.pass();
    expect(await bucket(backend, 'outbox')).toEqual({});
    expect(await bucket(backend, 'records')).toMatchObject({ 'actions/a1': { title: 'first' }, 'tags/t1': { name: 'T' } });
    expect((await store.readMetadata()).cursor).toBe(service.vaultFeed(vault.id).seq);
  });

  it.each(['superseded', 'rejected'] as const)('moves a %s edit and what requires it to rejected, without reports', async (outcome) => {
    const { vault, store, backend, runner, changed } = await synced();
    await personAndGoal(store);
    service.answerVaultRuns(vault.id, { outcome, reason: 'stale_item_revision' });
    await runner.pass();
    expect(await bucket(backend, 'rejected')).toMatchObject({
      [op(1)]: { reason: 'stale_item_revision' },
      [op(2)]: { reason: 'dependency_not_applied' },
    });
    expect(changed).toHaveBeenCalledWith(expect.arrayContaining(['people/p1', 'goals/g1']), expect.any(Number), expect.any(Number));
    expect(await bucket(backend, 'jobs')).toEqual({});
    expect(service.vaultReports(vault.id)).toEqual([]);
    expect(service.requestsTo(RUN)).toHaveLength(1);
  });

  it('isolates on a refusal code and reports each moved edit with only the sanitised fields', async () => {
    const { vault, store, backend, runner } = await synced();
    await personAndGoal(store);
    service.answerVaultRuns(vault.id, { code: 'invalid_item' });
    await runner.pass();
    expect(Object.keys(await bucket(backend, 'rejected'))).toEqual([op(1), op(2)]);
    const reports = service.vaultReports(vault.id) as Record<string, unknown>[];
    expect(reports.map((report) => [report.operation_id, report.action, report.reason])).toEqual([
      [op(1), 'create_person', 'invalid_item'],
      [op(2), 'create_goal', 'dependency_not_applied'],
    ]);
    for (const report of reports) {
      expect(Object.keys(report).sort()).toEqual(
        ['action', 'cutoverId', 'incarnation', 'operation_id', 'protocol', 'reason', ...(report.request_hash ? ['request_hash'] : [])].sort(),
      );
      expect(report).toMatchObject({ protocol: 4, incarnation: vault.incarnation, cutoverId: 'flat-sync-2026-10-15' });
    }
    expect(await bucket(backend, 'jobs')).toEqual({});
  });

  it('retries transient errors with growing waits, then applies once', async () => {
    const { clock, vault, store, backend, runner } = await synced();
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    await retitle(store, 1, 'a1', 'first');
    service.fault(RUN, { status: 503, times: 2 });
    const waits: number[] = [];
    for (let attempt = 0; attempt < 2; attempt++) {
      await runner.pass();
      const { retry } = (await entryOf(backend, op(1)))!;
      waits.push(retry!.nextAt - clock.now);
      clock.now = retry!.nextAt;
    }
    await runner.pass();
    expect(waits).toEqual([1_000, 2_000]);
    expect((await entryOf(backend, op(1)))!.status).toBe('awaiting-feed');
    expect(service.vaultRunStats(vault.id).applied).toBe(1);
  });

  // A lost answer's effect is in the feed already when the receipt comes, so the entry leaves at once.
  it.each<[string, 'after' | 'before', number, string | undefined]>([
    ['a lost answer is recovered by its receipt, applied once', 'after', 1, undefined],
    ['a lost request is sent again, once', 'before', 2, 'awaiting-feed'],
  ])('%s', async (_case, drop, runs, status) => {
    const { clock, vault, store, backend, runner } = await synced();
    await retitle(store, 1, 'a1', 'first');
    service.fault(RUN, { drop, times: 1 });
    await runner.pass();
    const entry = (await entryOf(backend, op(1)))!;
    expect(entry).toMatchObject({ status: 'sent', retry: { attempts: 1, reason: 'offline' } });
    clock.now = entry.retry!.nextAt;
    await runner.pass();
    expect(service.requestsTo('GET /api/vaults/:id/receipts/:operation')).toHaveLength(1);
    expect(service.requestsTo(RUN)).toHaveLength(runs);
    expect(service.vaultRunStats(vault.id).applied).toBe(1);
    expect((await entryOf(backend, op(1)))?.status).toBe(status);
    expect(service.vaultOutcome(vault.id, op(1))!.essential.requestHash).toBe(entry.hash);
  });

  it.each<[string, Record<string, unknown>]>([
    ['protocol', { protocol: 3 }],
    ['outcome', { outcome: 'done' }],
    ['cursor below the base', { cursor: 0 }],
    ['reason', { reason: 7 }],
    ['operation id', { operationId: op(9) }],
    ['request hash', { requestHash: '0'.repeat(64) }],
    ['member', { memberId: 'someone-else' }],
    ['vault', { vaultId: 'another-vault' }],
    ['incarnation', { incarnation: 'another-incarnation' }],
  ])('keeps an edit whose answer has a bad %s sent, and its receipt records it, applied once', async (_case, essential) => {
    const { clock, vault, store, backend, runner } = await synced();
    await retitle(store, 1, 'a1', 'first');
    service.answerVaultRuns(vault.id, { essential });
    await runner.pass();
    const entry = (await entryOf(backend, op(1)))!;
    expect(entry).toMatchObject({ status: 'sent', retry: { attempts: 1, reason: 'invalid_operation_outcome' } });
    clock.now = entry.retry!.nextAt;
    await runner.pass();
    expect(service.requestsTo('GET /api/vaults/:id/receipts/:operation')).toHaveLength(1);
    expect(service.requestsTo(RUN)).toHaveLength(1);
    expect(service.vaultRunStats(vault.id).applied).toBe(1);
    expect(await bucket(backend, 'rejected')).toEqual({});
    // The pull before it carried the edit's effect: it leaves the queue at once.
    expect(await entryOf(backend, op(1))).toBeUndefined();
    expect((await bucket(backend, 'records'))['actions/a1']).toMatchObject({ title: 'first' });
  });

  it('drops a queued update of a row another client deleted, sending nothing', async () => {
    const { vault, store, backend, runner } = await synced();
    await retitle(store, 1, 'a2', 'late');
    service.deleteVaultRow(vault.id, 'actions', 'a2');
    await runner.pass();
    expect(await bucket(backend, 'outbox')).toEqual({});
    expect(await bucket(backend, 'rejected')).toEqual({});
    expect(service.requestsTo(RUN)).toHaveLength(0);
  });

  it('follows the id the service gave a created person into the queued goal', async () => {
    const { vault, store, backend, runner } = await synced();
    await personAndGoal(store);
    service.answerVaultRuns(vault.id, { mapTo: 'p-server' });
    await runner.pass();
    // The goal requires the person, which waits for the feed: it goes in a later pass.
    expect((await entryOf(backend, op(2)))!.command.input).toMatchObject({ personId: 'p-server' });
    await runner.pass();
    await runner.pass();
    expect(service.vaultFeed(vault.id).rows).toMatchObject({ 'people/p-server': { id: 'p-server' }, 'goals/g1': { person_id: 'p-server' } });
  });
});
