import { afterEach, describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { putWrite, type WorkspaceBackend } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { SYNC_CUTOVER_ID } from '../../store/network-lease';
import type { OutboxEntry } from '../../store/outbox/outbox-entry';
import { metaWrite } from '../../store/workspace-meta';
import { SyncRunner } from './sync-runner';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';
const T0 = 1_750_000_000_000;
const op = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;

afterEach(() => vi.restoreAllMocks());

type Answer = { status: number; body?: unknown } | 'offline';

/**
 * The service at the edge of the network: the pull answers nothing new; run
 * answers what `answer` says for each request (applied by default), receipts
 * come from `receipts`, reports are kept.
 */
function fakeService(clock: { now: number }) {
  const service = {
    runs: [] as Record<string, unknown>[],
    receiptAsks: [] as string[],
    reports: [] as unknown[],
    receipts: new Map<string, unknown>(),
    reportAnswer: { status: 200, body: { accepted: true } } as Answer,
    /** Time each run takes. */
    runMs: 0,
    /** The sequence the feed is at: the pull answers nothing new there. */
    feedSeq: 10,
    /** What the pull answers after the copy's cursor, once the feed moved on. */
    delta: { events: [] as unknown[], revisions: [] as unknown[] },
    answer: (request: Record<string, unknown>): Answer => ({ status: 200, body: { success: true, ...applied(request) } }),
  };
  const respond = (answer: Answer) => {
    if (answer === 'offline') throw new TypeError('Failed to fetch');
    return new Response(JSON.stringify(answer.body ?? {}), { status: answer.status, headers: { 'Content-Type': 'application/json' } });
  };
  const fetchWithin = () => async (path: string, init?: RequestInit) => {
    const route = path.replace(`/api/vaults/${BINDING.id}/`, '');
    if (route === 'writer-policy') return respond({ status: 200, body: { protocol: 4, cutoverId: SYNC_CUTOVER_ID } });
    if (route.startsWith('catchup')) {
      return respond({
        status: 200,
        body: { cursor: { id: BINDING.id, incarnation: BINDING.incarnation, seq: service.feedSeq }, ...service.delta },
      });
    }
    if (route === 'run') {
      const request = JSON.parse(String(init!.body)) as Record<string, unknown>;
      service.runs.push(request);
      clock.now += service.runMs;
      return respond(service.answer(request));
    }
    if (route.startsWith('receipts/')) {
      const id = decodeURIComponent(route.slice('receipts/'.length));
      service.receiptAsks.push(id);
      return respond({ status: 200, body: { receipt: service.receipts.get(id) ?? null } });
    }
    if (route === 'rejection-reports') {
      service.reports.push(JSON.parse(String(init!.body)));
      return respond(service.reportAnswer);
    }
    return respond({ status: 404 });
  };
  return { service, fetchWithin };
}

function applied(request: Record<string, unknown>, essential: Record<string, unknown> = {}) {
  return {
    essential: {
      protocol: 4,
      outcome: 'applied',
      operationId: request.client_mutation_id ?? request.operation_id,
      requestHash: wireCommandDigest(request),
      memberId: BINDING.accountId,
      vaultId: BINDING.id,
      incarnation: BINDING.incarnation,
      cursor: 11,
      reason: 'applied',
      ...essential,
    },
    effects: { casTransitions: [], mappings: [] },
  };
}

async function syncing() {
  const clock = { now: T0 };
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  await store.change([], (_read, meta) => {
    meta.cursor = 10;
    meta.cutoverId = SYNC_CUTOVER_ID;
    return [metaWrite(meta)];
  });
  store.view = { cursor: 10, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  const { service, fetchWithin } = fakeService(clock);
  const changed = vi.fn();
  const account = fakeSessionAccount(BINDING.accountId);
  const runner = new SyncRunner({ store, account, changed, fetchWithin, now: () => clock.now });
  return { clock, store, backend: store.database, service, changed, runner, account };
}

const edit = (id: string, action: string, args: MutationRecord['args']): MutationRecord => ({ id, action, args, clientMutatedAt: AT });
async function habits(store: FlatWorkspaceStore, count: number) {
  for (let n = 1; n <= count; n++) {
    await store.write(
      { habits: [{ type: 'upsert', key: `habits/h${n}`, doc: { id: `h${n}`, name: `H${n}` } }] },
      edit(op(n), 'updateHabit', { id: `h${n}`, input: { name: `H${n}` } }),
    );
  }
}

const bucket = async (backend: WorkspaceBackend, name: 'outbox' | 'rejected' | 'jobs') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const entryOf = async (backend: WorkspaceBackend, id: string) => (await bucket(backend, 'outbox'))[id] as OutboxEntry | undefined;

describe('delivery in a pass', () => {
  it('sends the fixed request, records the applied outcome and hands over the keys it changed', async () => {
    const { store, backend, service, changed, runner } = await syncing();
    await habits(store, 1);
    expect(await runner.pass()).toMatchObject({ kind: 'pulled' });
    const entry = (await entryOf(backend, op(1)))!;
    expect(entry.status).toBe('awaiting-feed');
    expect(service.runs).toEqual([entry.request]);
    expect(Object.keys(service.runs[0]!)).toEqual(['action', 'identity', 'input', 'client_mutation_id', 'vault']);
    expect(changed).toHaveBeenCalledWith(['habits/h1'], expect.any(Number), expect.any(Number));
    expect((await store.readMetadata()).lease).toBeNull();
  });

  it.each<[string, number, number, number]>([
    ['at most 8 a pass', 10, 0, 8],
    ['none started 10,000 ms after delivering began', 10, 4_000, 3],
  ])('%s', async (_case, queued, runMs, delivered) => {
    const { store, service, runner } = await syncing();
    await habits(store, queued);
    service.runMs = runMs;
    await runner.pass();
    expect(service.runs.map((request) => request.client_mutation_id)).toEqual(Array.from({ length: delivered }, (_, n) => op(n + 1)));
  });

  it('reads the queue no more for a pass of 8 deliveries than for one', async () => {
    const wholeReadsOfPass = async (queued: number) => {
      const { store, service, runner } = await syncing();
      await habits(store, queued);
      let count = 0;
      const read = store.database.read.bind(store.database);
      vi.spyOn(store.database, 'read').mockImplementation(async (buckets) => {
        if (buckets.includes('outbox')) count += 1;
        return read(buckets);
      });
      await runner.pass();
      expect(service.runs).toHaveLength(Math.min(queued, 8));
      return count;
    };
    expect(await wholeReadsOfPass(10)).toBe(await wholeReadsOfPass(1));
  });

  it('reads none of an indexed queue whole in a pass that commits a delta, delivers and isolates', async () => {
    const { store, backend, service, runner } = await syncing();
    await habits(store, 3);
    service.feedSeq = 11;
    service.delta = {
      events: [{ seq: 11, table_name: 'habits', op: 'upsert', key: 'h9', payload: { id: 'h9', name: 'From elsewhere' } }],
      revisions: [{ table: 'habits', key: 'h9', revision: 1, deleted: false }],
    };
    const answer = service.answer;
    service.answer = (request) =>
      request.client_mutation_id === op(2) ? { status: 422, body: { success: false, errors: [{ code: 'action_rejected' }] } } : answer(request);
    const whole: string[][] = [];
    const read = backend.read.bind(backend);
    vi.spyOn(backend, 'read').mockImplementation(async (buckets) => {
      if (buckets.includes('outbox')) whole.push([...buckets]);
      return read(buckets);
    });
    await runner.pass();
    expect((await store.readMetadata()).cursor).toBe(11);
    expect(Object.keys(await bucket(backend, 'rejected'))).toEqual([op(2)]);
    expect(service.runs).toHaveLength(3);
    // The writes built the queue's index; the store's own commits kept it current since.
    expect(whole).toEqual([]);
  });

  it('reads the meta record only for the engine in a pass that delivers, the changes start from what the store committed', async () => {
    const { store, backend, service, runner } = await syncing();
    await habits(store, 4);
    const meta: string[] = [];
    const read = backend.read.bind(backend);
    vi.spyOn(backend, 'read').mockImplementation(async (buckets) => {
      if (buckets.includes('meta')) meta.push(new Error().stack!.includes('readMetadata') ? 'engine' : 'change');
      return read(buckets);
    });
    const readEntries = backend.readEntries.bind(backend);
    vi.spyOn(backend, 'readEntries').mockImplementation(async (buckets, keys) => {
      if (buckets.includes('meta')) meta.push('edit');
      return readEntries(buckets, keys);
    });
    await runner.pass();
    expect(service.runs).toHaveLength(4);
    // The pass's own start reads the record; every delivery's lease renewals, preparing, marking and outcome commit on the kept one.
    expect(meta.filter((reader) => reader !== 'engine')).toEqual([]);
  });

  it('leaves a dependant for a later pass while what it requires waits for the feed', async () => {
    const { store, service, runner } = await syncing();
    await store.write({ people: [{ type: 'upsert', key: 'people/p1', doc: { id: 'p1' } }] }, edit(op(1), 'createPerson', { id: 'p1', input: {} }));
    await store.write(
      { goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1', person_id: 'p1' } }] },
      edit(op(2), 'createGoal', { id: 'g1', input: { personId: 'p1' } }),
    );
    await runner.pass();
    expect(service.runs.map((request) => request.client_mutation_id)).toEqual([op(1)]);
  });

  it('retires an applied edit the cursor already covers when the feed has nothing new, and sends its dependant in the same pass', async () => {
    const { store, backend, service, runner } = await syncing();
    await store.write({ people: [{ type: 'upsert', key: 'people/p1', doc: { id: 'p1' } }] }, edit(op(1), 'createPerson', { id: 'p1', input: {} }));
    await store.write(
      { goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1', person_id: 'p1' } }] },
      edit(op(2), 'createGoal', { id: 'g1', input: { personId: 'p1' } }),
    );
    await runner.pass();
    expect((await entryOf(backend, op(1)))!.status).toBe('awaiting-feed');
    // Not covered yet: a pass writes nothing but its lease's bookkeeping, and notifies nobody.
    const commit = vi.spyOn(store.database, 'commit');
    const listener = vi.fn();
    store.onLocalWrite(listener);
    await runner.pass();
    expect(commit.mock.calls.flatMap(([change]) => change.writes).every((write) => write.bucket === 'meta')).toBe(true);
    await Promise.resolve();
    expect(listener).not.toHaveBeenCalled();
    // The cursor moved past its outcome without its alignment running (the page hid, a crash).
    await store.change([], (_read, meta) => {
      meta.cursor = 11;
      return [metaWrite(meta)];
    });
    service.feedSeq = 11;
    await runner.pass();
    expect(await entryOf(backend, op(1))).toBeUndefined();
    expect(service.runs.map((request) => request.client_mutation_id)).toEqual([op(1), op(2)]);
  });

  it('retries a network failure after a back-off that grows with the attempts, resending the same request', async () => {
    const { clock, store, backend, service, runner } = await syncing();
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    await habits(store, 1);
    const answers: Answer[] = [{ status: 503 }, 'offline', { status: 408 }];
    service.answer = () => answers.shift()!;
    const waits: [number, string][] = [];
    for (const wait of [0, 1_000, 2_000]) {
      clock.now += wait;
      await runner.pass();
      const { retry } = (await entryOf(backend, op(1)))!;
      waits.push([retry!.nextAt - clock.now, retry!.reason]);
      // Not due yet: the next pass leaves it alone.
      await runner.pass();
    }
    expect(waits).toEqual([
      [1_000, 'server_error'],
      [2_000, 'offline'],
      [4_000, 'timeout'],
    ]);
    expect(service.runs).toHaveLength(3);
    expect(new Set(service.runs.map((request) => JSON.stringify(request))).size).toBe(1);
    expect((await entryOf(backend, op(1)))!.retry!.attempts).toBe(3);
  });

  it('asks for the receipt of an edit sent before and applies nothing twice; without one it resends once', async () => {
    const { clock, store, backend, service, runner } = await syncing();
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    await habits(store, 2);
    // Both reach the service; both answers are lost.
    service.answer = (request) => {
      if (request.client_mutation_id === op(1)) service.receipts.set(op(1), applied(request));
      return 'offline';
    };
    await runner.pass();
    expect((await entryOf(backend, op(1)))!.status).toBe('sent');
    service.answer = (request) => ({ status: 200, body: { success: true, ...applied(request) } });
    clock.now += 1_000;
    await runner.pass();
    expect(service.receiptAsks).toEqual([op(1), op(2)]);
    expect(service.runs.map((request) => request.client_mutation_id)).toEqual([op(1), op(2), op(2)]);
    for (const id of [op(1), op(2)]) expect((await entryOf(backend, id))!.status).toBe('awaiting-feed');
  });

  it.each<[string, Answer, string]>([
    ['a refusal code', { status: 200, body: { success: false, errors: [{ code: 'action_rejected' }] } }, 'action_rejected'],
    ['a 4xx with a code', { status: 422, body: { errors: [{ code: 'invalid_item' }] } }, 'invalid_item'],
    ['a 4xx without one', { status: 400, body: {} }, 'invalid_request'],
    ['a failure without a code', { status: 200, body: { success: false } }, 'invalid_operation_outcome'],
  ])('isolates on %s, with a report sent in the same pass', async (_case, answer, reason) => {
    const { store, backend, service, changed, runner } = await syncing();
    await habits(store, 1);
    service.answer = () => answer;
    await runner.pass();
    expect((await bucket(backend, 'rejected'))[op(1)]).toMatchObject({ reason });
    expect(changed).toHaveBeenCalledWith(['habits/h1'], expect.any(Number), expect.any(Number));
    expect(service.reports).toEqual([
      expect.objectContaining({ operation_id: op(1), reason, incarnation: BINDING.incarnation, cutoverId: SYNC_CUTOVER_ID, action: 'update_habit' }),
    ]);
    expect(await bucket(backend, 'jobs')).toEqual({});
  });

  // The service applied the edit: an answer that fails the checks is as good as lost, and its receipt decides.
  describe.each<[string, (request: Record<string, unknown>) => Record<string, unknown>]>([
    ['a cursor below the base', (request) => ({ essential: { ...applied(request).essential, cursor: 9 } })],
    ['no reason', (request) => ({ essential: { ...applied(request).essential, reason: null } })],
    ['another protocol', (request) => ({ essential: { ...applied(request).essential, protocol: 3 } })],
    ['an outcome it does not know', (request) => ({ essential: { ...applied(request).essential, outcome: 'done' } })],
    ['no essential part', () => ({})],
    ['another request hash', (request) => applied(request, { requestHash: 'f'.repeat(64) })],
  ])('a success with %s', (_case, unusable) => {
    async function answeredUnusably() {
      const context = await syncing();
      const { clock, store, backend, service, runner } = context;
      vi.spyOn(Math, 'random').mockReturnValue(0.5);
      await store.write({ people: [{ type: 'upsert', key: 'people/p1', doc: { id: 'p1' } }] }, edit(op(1), 'createPerson', { id: 'p1', input: {} }));
      await store.write(
        { goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1', person_id: 'p1' } }] },
        edit(op(2), 'createGoal', { id: 'g1', input: { personId: 'p1' } }),
      );
      service.answer = (request) => ({ status: 200, body: { success: true, ...unusable(request) } });
      await runner.pass();
      expect(await bucket(backend, 'rejected')).toEqual({});
      expect((await entryOf(backend, op(2)))!.status).toBe('queued');
      expect((await entryOf(backend, op(1)))!).toMatchObject({ status: 'sent', retry: { attempts: 1, nextAt: clock.now + 1_000 } });
      service.answer = (request) => ({ status: 200, body: { success: true, ...applied(request) } });
      clock.now += 1_000;
      return context;
    }

    it('keeps the edit sent and its dependant queued; a whole receipt then records it without sending it again', async () => {
      const { backend, service, runner } = await answeredUnusably();
      const first = service.runs[0]!;
      service.receipts.set(op(1), applied(first));
      await runner.pass();
      expect(service.receiptAsks).toContain(op(1));
      expect(service.runs.filter((request) => request.client_mutation_id === op(1))).toHaveLength(1);
      expect((await entryOf(backend, op(1)))!.status).toBe('awaiting-feed');
      expect(service.reports).toEqual([]);
    });

    it('isolates it and its dependant once the receipt fails the checks too', async () => {
      const { backend, service, runner } = await answeredUnusably();
      service.receipts.set(op(1), unusable(service.runs[0]!));
      await runner.pass();
      expect(Object.keys(await bucket(backend, 'rejected')).sort()).toEqual([op(1), op(2)]);
      expect((await bucket(backend, 'rejected'))[op(1)]).toMatchObject({ reason: 'invalid_operation_outcome' });
      expect(service.runs.filter((request) => request.client_mutation_id === op(1))).toHaveLength(1);
    });
  });

  it.each<[string, Answer, string]>([
    ['a 401', { status: 401 }, 'unauthenticated'],
    ['a revoked device', { status: 200, body: { success: false, errors: [{ code: 'device_revoked' }] } }, 'device_revoked'],
  ])('ends the pass on %s, leaving the edit to a later one', async (_case, answer, reason) => {
    const { store, backend, service, runner } = await syncing();
    await habits(store, 2);
    service.answer = () => answer;
    expect(await runner.pass()).toEqual({ kind: 'failed', reason });
    expect(service.runs).toHaveLength(1);
    expect((await entryOf(backend, op(1)))!.retry).toBeUndefined();
    expect(await bucket(backend, 'rejected')).toEqual({});
  });

  it('ends the pass at an account change during a send', async () => {
    const { store, backend, service, runner, account } = await syncing();
    await habits(store, 2);
    service.answer = (request) => {
      account.switchAccount('account-2', 'token-2');
      return { status: 200, body: { success: true, ...applied(request) } };
    };
    expect(await runner.pass()).toEqual({ kind: 'failed', reason: 'unauthenticated' });
    expect((await entryOf(backend, op(1)))!.status).toBe('sent');
    expect(service.runs).toHaveLength(1);
  });

  it('sends at most 2 due reports of this binding, postponing one the service refuses', async () => {
    const { clock, store, backend, service, runner } = await syncing();
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    const job = (id: string, binding: unknown) => ({
      key: `rejection:${id}`,
      kind: 'write-rejection',
      binding,
      diagnostic: { protocol: 4, cutoverId: 'old-cutover', incarnation: 'old', operation_id: id, action: 'update_habit', reason: 'other' },
      attempts: 0,
      nextAt: 0,
    });
    const { counter } = await backend.read([]);
    await backend.commit({
      expectedCounter: counter,
      writes: [
        putWrite('jobs', `rejection:${op(1)}`, job(op(1), { ...BINDING, incarnation: 'inc-0' })),
        putWrite('jobs', `rejection:${op(2)}`, job(op(2), BINDING)),
        putWrite('jobs', `rejection:${op(3)}`, job(op(3), BINDING)),
      ],
    });
    service.reportAnswer = { status: 503 };
    await runner.pass();
    expect(service.reports).toEqual([expect.objectContaining({ operation_id: op(2), incarnation: BINDING.incarnation, cutoverId: SYNC_CUTOVER_ID })]);
    expect((await bucket(backend, 'jobs'))[`rejection:${op(2)}`]).toMatchObject({ attempts: 1, nextAt: clock.now + 1_000 });
    service.reportAnswer = { status: 200 };
    clock.now += 1_000;
    await runner.pass();
    expect(service.reports.slice(1).map((report) => (report as { operation_id: string }).operation_id)).toEqual([op(2)]);
    expect(Object.keys(await bucket(backend, 'jobs'))).toEqual([`rejection:${op(1)}`, `rejection:${op(3)}`]);
  });

  it('sends a report made without a binding, with the current incarnation', async () => {
    const { backend, service, runner } = await syncing();
    const { counter } = await backend.read([]);
    await backend.commit({
      expectedCounter: counter,
      writes: [
        putWrite('jobs', `rejection:${op(1)}`, {
          key: `rejection:${op(1)}`,
          kind: 'write-rejection',
          binding: null,
          diagnostic: { protocol: 4, cutoverId: null, incarnation: '', operation_id: op(1), action: 'update_habit', reason: 'other' },
          attempts: 0,
          nextAt: 0,
        }),
      ],
    });
    await runner.pass();
    expect(service.reports).toEqual([expect.objectContaining({ operation_id: op(1), incarnation: BINDING.incarnation })]);
    expect(await bucket(backend, 'jobs')).toEqual({});
  });
});
