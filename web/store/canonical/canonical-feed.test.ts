import { describe, expect, it, vi } from 'vitest';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import { SYNCED_TABLES } from '../../engine/workspace-tables';
import type { WorkspaceRow } from '../../engine/record-key';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { rejectionOf, reasonOf } from '../../testing/unit/rejection-of';
import { putWrite, type WorkspaceBackend, type WorkspaceChange } from '../backend/workspace-backend';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { acquireNetworkLease, fenceNetwork, SYNC_CUTOVER_ID } from '../network-lease';
import type { OutboxEntry } from '../outbox/outbox-entry';
import { metaWrite, type WorkspaceMeta } from '../workspace-meta';
import { commitDelta } from './delta-commit';
import { installSnapshot } from './snapshot-install';
import { checkSnapshotPayload, validateSnapshot } from './snapshot-check';
import { cleanupSnapshotStaging, readTransfer, snapshotCheckpointKey, snapshotPageKey, writeTransfer } from './transfer-staging';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };

// A store over the in-memory database through the real adapter; `commits`
// records every commit the backend receives, in order.
async function bound(meta: Partial<WorkspaceMeta> = { cursor: 10 }) {
  const database = new MemoryWorkspaceDatabase();
  const inner = createMemoryWorkspaceBackend('w1', database);
  const commits: WorkspaceChange[] = [];
  const backend: WorkspaceBackend = Object.assign(Object.create(inner) as WorkspaceBackend, {
    commit: (change: WorkspaceChange) => {
      commits.push(change);
      return inner.commit(change);
    },
  });
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  await setMeta(store, meta);
  const token = await acquireNetworkLease(store, 'runner', Date.now());
  commits.length = 0;
  return { store, backend, token: token!, commits };
}

async function setMeta(store: FlatWorkspaceStore, change: Partial<WorkspaceMeta>) {
  await store.change([], (_read, meta) => {
    Object.assign(meta, change);
    return [metaWrite(meta)];
  });
}

async function seed(
  backend: WorkspaceBackend,
  bucket: 'records' | 'revisions' | 'outbox' | 'outcomes' | 'staging',
  entries: Record<string, unknown>,
) {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes: Object.entries(entries).map(([key, value]) => putWrite(bucket, key, value)) });
}

const bucket = async (backend: WorkspaceBackend, name: 'records' | 'revisions' | 'outbox' | 'staging') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;

const emptyData = () => Object.fromEntries(SYNCED_TABLES.map((table) => [table, [] as WorkspaceRow[]]));

/** A flat-v1 snapshot of the given action rows, each at revision 1, plus deleted revisions. */
function flatSnapshot(seq: number, actions: WorkspaceRow[] = [], deleted: string[] = []) {
  return {
    format: 'flat-v1',
    protocol: 4,
    cutoverId: SYNC_CUTOVER_ID,
    cursor: { id: BINDING.id, incarnation: BINDING.incarnation, seq },
    data: { ...emptyData(), actions },
    revisions: [
      ...actions.map((row) => ({ table: 'actions', key: row.id, revision: 1, deleted: false })),
      ...deleted.map((key) => ({ table: 'actions', key, revision: 2, deleted: true })),
    ],
  } as Record<string, unknown>;
}

const scope = (seq: number) => ({ id: BINDING.id, incarnation: BINDING.incarnation, seq });
const upsertEvent = (seq: number, id: string, fields: WorkspaceRow = {}) => ({
  seq,
  table_name: 'actions',
  op: 'upsert',
  key: id,
  payload: { id, ...fields },
});
const deleteEvent = (seq: number, id: string) => ({ seq, table_name: 'actions', op: 'delete', key: id });
const revision = (key: string, deleted = false, number = 2) => ({ table: 'actions', key, revision: number, deleted });

describe('checkSnapshotPayload', () => {
  const edit = (change: (payload: Record<string, unknown>) => void) => {
    const payload = flatSnapshot(3, [{ id: 'a1', title: 'one' }]);
    change(payload);
    return payload;
  };
  const data = (payload: Record<string, unknown>) => payload.data as Record<string, unknown[]>;
  const revisions = (payload: Record<string, unknown>) => payload.revisions as Record<string, unknown>[];

  it.each<[string, (payload: Record<string, unknown>) => void, string]>([
    ['another format', (p) => (p.format = 'flat-v2'), 'invalid_snapshot'],
    ['another protocol', (p) => (p.protocol = 3), 'invalid_snapshot'],
    ['another cutover', (p) => (p.cutoverId = 'x'), 'invalid_snapshot'],
    ['a seventh key', (p) => (p.extra = 1), 'invalid_snapshot'],
    ['revisions not a list', (p) => (p.revisions = {}), 'invalid_snapshot'],
    ['another vault', (p) => (p.cursor = { ...scope(3), id: 'vault-2' }), 'wrong_workspace'],
    ['another incarnation', (p) => (p.cursor = { ...scope(3), incarnation: 'inc-2' }), 'wrong_workspace'],
    ['a negative seq', (p) => (p.cursor = scope(-1)), 'invalid_snapshot'],
    ['a table left out', (p) => delete data(p).tags, 'invalid_snapshot'],
    ['a table it does not know', (p) => (data(p).widgets = []), 'invalid_snapshot'],
    ['a table that is no list', (p) => (data(p).tags = {} as never), 'invalid_snapshot'],
    ['a deleted row', (p) => (data(p).actions = [{ id: 'a1', deleted_at: '2026-01-01' }]), 'invalid_snapshot'],
    ['an id with "/"', (p) => (data(p).actions = [{ id: 'a/1' }]), 'invalid_snapshot'],
    ['a row twice', (p) => (data(p).actions = [{ id: 'a1' }, { id: 'a1' }]), 'invalid_snapshot'],
    ['a join row missing an id', (p) => (data(p).action_tags = [{ action_id: 'a1' }]), 'invalid_snapshot'],
    ['a revision with a fifth key', (p) => (revisions(p)[0]!.extra = 1), 'invalid_snapshot'],
    ['a revision of revision 0', (p) => (revisions(p)[0]!.revision = 0), 'invalid_snapshot'],
    ['a join revision with one part', (p) => revisions(p).push({ table: 'action_tags', key: 'a1', revision: 1, deleted: true }), 'invalid_snapshot'],
    ['a revision twice', (p) => revisions(p).push(revision('a1', false, 1)), 'invalid_snapshot'],
    ['a live row with a deleted revision', (p) => (revisions(p)[0]!.deleted = true), 'invalid_snapshot'],
    ['a live revision without its row', (p) => revisions(p).push(revision('a9')), 'invalid_snapshot'],
    ['a row without a revision', (p) => (p.revisions = []), 'invalid_snapshot'],
  ])('refuses %s', (_case, change, reason) => {
    expect(() => checkSnapshotPayload(edit(change), BINDING)).toThrow(expect.objectContaining({ reason }));
  });

  it('passes every table, join rows and deleted revisions without rows', () => {
    const payload = edit((p) => {
      data(p).action_tags = [{ action_id: 'a1', tag_id: 't1' }];
      revisions(p).push({ table: 'action_tags', key: 'a1/t1', revision: 1, deleted: false }, revision('gone', true));
    });
    expect(() => checkSnapshotPayload(payload, BINDING)).not.toThrow();
  });
});

describe('validateSnapshot', () => {
  const plain = (data: Record<string, unknown>, revisions: unknown[] = []) => ({ cursor: scope(3), data, revisions });

  it.each<[string, unknown, string]>([
    ['no data', { cursor: scope(3), revisions: [] }, 'invalid_snapshot'],
    ['a fractional seq', { cursor: { ...scope(3), seq: 1.5 }, data: {}, revisions: [] }, 'invalid_snapshot'],
    ['a table it does not know', plain({ widgets: [] }), 'invalid_snapshot_table'],
    ['a table that is no list', plain({ actions: {} }), 'invalid_snapshot_table'],
    ['a row twice', plain({ actions: [{ id: 'a1' }, { id: 'a1' }] }), 'invalid_snapshot_row'],
    ['a deleted row', plain({ actions: [{ id: 'a1', deleted_at: 'x' }] }), 'invalid_snapshot_row'],
    ['a negative revision', plain({}, [{ table: 'actions', key: 'a1', revision: -1, deleted: true }]), 'invalid_snapshot_revision'],
    ['a live revision without its row', plain({}, [{ table: 'actions', key: 'a1', revision: 1, deleted: false }]), 'invalid_snapshot_revision'],
  ])('refuses %s', (_case, payload, reason) => {
    expect(() => validateSnapshot(payload)).toThrow(expect.objectContaining({ reason }));
  });

  it('refuses a row without identity with the plain identity error', () => {
    expect(() => validateSnapshot(plain({ actions: [{ title: 'x' }] }))).toThrow('Invalid workspace record identity');
  });

  it('passes plain revision 0, rows without revisions and tables left out', () => {
    const payload = plain({ actions: [{ id: 'a1' }, { id: 'a2' }] }, [{ table: 'actions', key: 'a1', revision: 0, deleted: false }]);
    expect(() => validateSnapshot(payload)).not.toThrow();
  });
});

describe('installSnapshot', () => {
  it('replaces records and revisions, keeps queued edits and writes in the fixed order', async () => {
    const { store, backend, token, commits } = await bound({ cursor: 4, repairRequested: true });
    await seed(backend, 'records', { 'actions/old': { id: 'old' } });
    await seed(backend, 'revisions', { 'actions/old': revision('old', false, 1) });
    await seed(backend, 'outbox', { q1: queued('q1', 1, 'update_action', 'a1') });
    commits.length = 0;

    const counter = await installSnapshot(store, flatSnapshot(7, [{ id: 'a1', title: 'one' }]), token);

    expect(counter).toBe(await counterOf(backend));
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a1': { id: 'a1', title: 'one' } });
    expect(await bucket(backend, 'revisions')).toEqual({ 'actions/a1': { table: 'actions', key: 'a1', revision: 1, deleted: false } });
    expect(Object.keys(await bucket(backend, 'outbox'))).toEqual(['q1']);
    expect(await store.readMetadata()).toMatchObject({ cursor: 7, initialized: true, repairRequested: false });
    const shape = commits[0]!.writes.map((write) => `${write.bucket}:${'clear' in write && write.clear ? 'clear' : write.key}`);
    expect(shape).toEqual(['records:clear', 'revisions:clear', 'records:actions/a1', 'revisions:actions/a1', 'meta:workspace']);
  });

  it.each<[string, number, string | null]>([
    ['the same seq again', 10, null],
    ['a seq above', 11, null],
    ['a seq below the cursor', 9, 'stale_snapshot'],
  ])('with %s: %s', async (_case, seq, reason) => {
    const { store, token } = await bound({ cursor: 10 });
    const result = installSnapshot(store, flatSnapshot(seq), token);
    if (reason === null) await expect(result).resolves.toEqual(expect.any(Number));
    else expect(await reasonOf(result)).toBe(reason);
  });

  it('installs any seq on a copy that has no cursor yet, and a plain snapshot too', async () => {
    const { store, token } = await bound({ cursor: null, initialized: false });
    await installSnapshot(store, { cursor: scope(0), data: { actions: [{ id: 'a1' }] }, revisions: [] }, token);
    expect(await store.readMetadata()).toMatchObject({ cursor: 0, initialized: true });
  });

  it.each<[string, (store: FlatWorkspaceStore) => Promise<void>, string]>([
    ['a fenced worker', (store) => fenceNetwork(store), 'stale_worker'],
    ['a plain snapshot of another vault', async () => undefined, 'wrong_workspace'],
  ])('writes nothing for %s', async (_case, before, reason) => {
    const { store, backend, token } = await bound();
    await before(store);
    const counter = await counterOf(backend);
    const payload = reason === 'wrong_workspace' ? { cursor: { ...scope(12), id: 'other' }, data: {}, revisions: [] } : flatSnapshot(12);
    expect(await reasonOf(installSnapshot(store, payload, token))).toBe(reason);
    expect(await counterOf(backend)).toBe(counter);
  });

  it("removes the finished transfer's pages and checkpoint", async () => {
    const { store, backend, token } = await bound();
    await seed(backend, 'staging', {
      [snapshotCheckpointKey(BINDING)]: checkpoint('tok', 2),
      [snapshotPageKey(BINDING, 'tok', 0)]: '[]',
      [snapshotPageKey(BINDING, 'tok', 1)]: '[]',
      'flat-v1:result:account-1:vault-1': 'kept',
    });
    await installSnapshot(store, flatSnapshot(12), token);
    expect(await bucket(backend, 'staging')).toEqual({ 'flat-v1:result:account-1:vault-1': 'kept' });
  });
});

describe('commitDelta', () => {
  it('applies events above the cursor wherever those at or below it stand', async () => {
    const { store, backend, token } = await bound({ cursor: 10 });
    const delta = {
      cursor: scope(13),
      events: [
        upsertEvent(3, 'x'),
        upsertEvent(11, 'a1', { title: 'one' }),
        upsertEvent(10, 'y'),
        deleteEvent(12, 'a2'),
        upsertEvent(13, 'a1', { title: 'two' }),
      ],
      revisions: [revision('a1'), revision('a2', true)],
    };
    const before = vi.fn();
    const counter = await commitDelta(store, delta, token, before);
    expect(counter).toBe(await counterOf(backend));
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a1': { id: 'a1', title: 'two' } });
    expect(Object.keys(await bucket(backend, 'revisions'))).toEqual(['actions/a1', 'actions/a2']);
    expect((await store.readMetadata()).cursor).toBe(13);
    expect(before).toHaveBeenCalledTimes(1);
  });

  it.each<[string, Partial<WorkspaceMeta>, unknown, string]>([
    [
      'events 5, 7, 6',
      { cursor: 4 },
      {
        cursor: scope(7),
        events: [upsertEvent(5, 'a'), upsertEvent(7, 'b'), upsertEvent(6, 'c')],
        revisions: [revision('a'), revision('b'), revision('c')],
      },
      'invalid_delta_order',
    ],
    ['no stored cursor', { cursor: null }, { cursor: scope(7), events: [], revisions: [] }, 'download_required'],
    ['a cursor that is no sequence', {}, { cursor: { ...scope(0), seq: -1 }, events: [], revisions: [] }, 'invalid_cursor'],
    ['events not a list', {}, { cursor: scope(12), events: {}, revisions: [] }, 'invalid_delta'],
    ['a revision twice', {}, { cursor: scope(12), events: [], revisions: [revision('a'), revision('a')] }, 'invalid_delta_revision'],
    ['a revision 0', {}, { cursor: scope(12), events: [], revisions: [revision('a', false, 0)] }, 'invalid_delta_revision'],
    ['an event beyond the delta', {}, { cursor: scope(12), events: [upsertEvent(13, 'a')], revisions: [revision('a')] }, 'invalid_delta'],
    [
      'a bad table below the cursor',
      {},
      { cursor: scope(12), events: [{ ...upsertEvent(2, 'a'), table_name: 'widgets' }], revisions: [] },
      'invalid_delta',
    ],
    ['a bad op below the cursor', {}, { cursor: scope(12), events: [{ ...upsertEvent(2, 'a'), op: 'patch' }], revisions: [] }, 'invalid_delta'],
    [
      'a join key of one part below the cursor',
      {},
      { cursor: scope(12), events: [{ seq: 2, table_name: 'action_tags', op: 'delete', key: 'a1' }], revisions: [] },
      'invalid_delta_identity',
    ],
    [
      'a payload of another key',
      {},
      { cursor: scope(12), events: [{ ...upsertEvent(11, 'a'), payload: { id: 'b' } }], revisions: [revision('a')] },
      'invalid_delta_identity',
    ],
    [
      'a deleted payload',
      {},
      { cursor: scope(12), events: [upsertEvent(11, 'a', { deleted_at: 'x' })], revisions: [revision('a')] },
      'invalid_delta_identity',
    ],
    ['a delete without a deleted revision', {}, { cursor: scope(12), events: [deleteEvent(11, 'a')], revisions: [] }, 'invalid_delta_revision'],
    [
      'an upsert with a deleted revision',
      {},
      { cursor: scope(12), events: [upsertEvent(11, 'a')], revisions: [revision('a', true)] },
      'invalid_delta_revision',
    ],
    ['a deleted revision over a stored record', {}, { cursor: scope(12), events: [], revisions: [revision('kept', true)] }, 'invalid_delta_revision'],
    ['another vault', {}, { cursor: { ...scope(12), id: 'vault-2' }, events: [], revisions: [] }, 'wrong_workspace'],
  ])('refuses %s and writes nothing', async (_case, meta, delta, reason) => {
    const { store, backend, token } = await bound({ cursor: 10, ...meta });
    await seed(backend, 'records', { 'actions/kept': { id: 'kept' } });
    const counter = await counterOf(backend);
    expect(await reasonOf(commitDelta(store, delta, token))).toBe(reason);
    expect(await counterOf(backend)).toBe(counter);
  });

  it('checks only the last event of a key against its revision', async () => {
    const { store, backend, token } = await bound({ cursor: 10 });
    await commitDelta(store, { cursor: scope(12), events: [deleteEvent(11, 'a'), upsertEvent(12, 'a')], revisions: [revision('a')] }, token);
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a': { id: 'a' } });
  });

  it('writes nothing for a delta below the cursor and answers the counter', async () => {
    const { store, backend, token } = await bound({ cursor: 10 });
    const counter = await counterOf(backend);
    const before = vi.fn();
    expect(await commitDelta(store, { cursor: scope(9), events: [upsertEvent(9, 'a')], revisions: [revision('a')] }, token, before)).toBe(counter);
    expect(await counterOf(backend)).toBe(counter);
    expect(before).toHaveBeenCalledTimes(1);
  });

  it('hands the callback the projection counter of the attempt that committed', async () => {
    const { store, backend, token } = await bound({ cursor: 10 });
    const seen: number[] = [];
    // Another window queues an edit between the first attempt's read and its commit.
    const commit = backend.commit.bind(backend);
    let racer: Promise<number> | null = null;
    backend.commit = async (change) => {
      backend.commit = commit;
      racer = store.change(['outbox'], () => [putWrite('outbox', 'other', { id: 'other' })]);
      await racer;
      return commit(change);
    };
    await commitDelta(store, { cursor: scope(11), events: [upsertEvent(11, 'a')], revisions: [revision('a')] }, token, (counter) =>
      seen.push(counter),
    );
    expect(seen).toHaveLength(2);
    expect(seen[1]).toBe(await racer!);
    expect(seen[1]).toBeGreaterThan(seen[0]!);
  });
});

// An outbox entry as delivery leaves it: one command on `target`, patches on
// `patched` (the target when not given).
function queued(id: string, seq: number, action: string, target: string, extra: Partial<OutboxEntry> & { patched?: string[] } = {}): OutboxEntry {
  const { patched = [target], ...rest } = extra;
  const command = { action, identity: target, input: { title: 'x' } };
  return {
    id,
    seq,
    mutation: { id, action: 'updateAction', args: { id: target }, clientMutatedAt: '2026-03-01T10:00:00.000Z' },
    command,
    authored: { at: '2026-03-01T10:00:00.000Z', device: 'd', counter: seq },
    patches: patched.map((key) => ({ table: 'actions', key: `actions/${key}`, type: 'upsert', fields: { id: key }, create: false, restore: false })),
    byTable: {},
    baseCursor: 10,
    base: {},
    revisions: [],
    dependencies: [],
    requiredDependencies: [],
    status: 'queued',
    ...rest,
  } as OutboxEntry;
}

/** A request consistent with the entry (the single form), and its hash. */
function withRequest(entry: OutboxEntry, status: OutboxEntry['status'] = 'prepared'): OutboxEntry {
  const request = { ...entry.command, client_mutation_id: entry.id, vault: { protocol: 4 } };
  return { ...entry, status, request, hash: wireCommandDigest(request) };
}

function appliedOutcome(entry: OutboxEntry, cursor: number) {
  return {
    essential: {
      protocol: 4,
      outcome: 'applied',
      operationId: entry.id,
      requestHash: entry.hash,
      memberId: BINDING.accountId,
      vaultId: BINDING.id,
      incarnation: BINDING.incarnation,
      cursor,
      reason: 'ok',
    },
    effects: { casTransitions: [], mappings: [] },
  };
}

describe('the queue after canonical state', () => {
  it.each([
    [11, ['w']],
    [12, []],
  ])('an awaiting-feed entry applied at cursor 12, after the delta of seq %i, leaves %j', async (seq, left) => {
    const { store, backend, token } = await bound({ cursor: 10 });
    const waiting = { ...withRequest(queued('w', 1, 'update_action', 'a1'), 'awaiting-feed') };
    await seed(backend, 'outbox', { w: waiting });
    await seed(backend, 'outcomes', { w: appliedOutcome(waiting, 12) });
    await commitDelta(store, { cursor: scope(seq), events: [], revisions: [] }, token);
    expect(Object.keys(await bucket(backend, 'outbox'))).toEqual(left);
  });

  it.each<[string, (entry: OutboxEntry) => unknown]>([
    ['another hash', (entry) => ({ ...appliedOutcome(entry, 5), essential: { ...appliedOutcome(entry, 5).essential, requestHash: 'f'.repeat(64) } })],
    ['another member', (entry) => ({ ...appliedOutcome(entry, 5), essential: { ...appliedOutcome(entry, 5).essential, memberId: 'someone' } })],
    ['a rejection', (entry) => ({ ...appliedOutcome(entry, 5), essential: { ...appliedOutcome(entry, 5).essential, outcome: 'rejected' } })],
  ])('keeps an awaiting-feed entry whose outcome has %s', async (_case, outcome) => {
    const { store, backend, token } = await bound({ cursor: 10 });
    const waiting = withRequest(queued('w', 1, 'update_action', 'a1'), 'awaiting-feed');
    await seed(backend, 'outbox', { w: waiting });
    await seed(backend, 'outcomes', { w: outcome(waiting) });
    await commitDelta(store, { cursor: scope(12), events: [], revisions: [] }, token);
    expect(Object.keys(await bucket(backend, 'outbox'))).toEqual(['w']);
  });

  it('voids edits of a row the service deleted in the same commit, and keeps the others', async () => {
    const { store, backend, token } = await bound({ cursor: 10 });
    await seed(backend, 'records', { 'actions/a1': { id: 'a1' } });
    const restoring = queued('restore', 5, 'update_action', 'a1');
    restoring.patches[0]!.restore = true;
    await seed(backend, 'outbox', {
      update: queued('update', 1, 'update_action', 'a1'),
      destroy: queued('destroy', 2, 'destroy_action', 'a1'),
      wider: queued('wider', 3, 'update_action', 'a1', { patched: ['a1', 'a2'] }),
      other: queued('other', 4, 'update_action', 'a3'),
      restore: restoring,
      later: queued('later', 6, 'update_action', 'a1'),
      prepared: withRequest(queued('prepared', 0, 'update_action', 'a1')),
      preparedBare: { ...queued('preparedBare', 0, 'update_action', 'a1'), status: 'prepared' },
      inconsistent: { ...withRequest(queued('inconsistent', 0, 'update_action', 'a1')), hash: 'f'.repeat(64) },
      sent: withRequest(queued('sent', 0, 'update_action', 'a1'), 'sent'),
    });
    await commitDelta(store, { cursor: scope(11), events: [deleteEvent(11, 'a1')], revisions: [revision('a1', true)] }, token);
    expect(Object.keys(await bucket(backend, 'outbox')).sort()).toEqual([
      'inconsistent',
      'later',
      'other',
      'preparedBare',
      'restore',
      'sent',
      'wider',
    ]);
  });

  it('voids them too when a snapshot lists the row as deleted', async () => {
    const { store, backend, token } = await bound({ cursor: 10 });
    await seed(backend, 'outbox', { update: queued('update', 1, 'update_action', 'a1'), other: queued('other', 2, 'update_action', 'a3') });
    await installSnapshot(store, flatSnapshot(12, [{ id: 'a3' }], ['a1']), token);
    expect(Object.keys(await bucket(backend, 'outbox'))).toEqual(['other']);
  });
});

function checkpoint(token: string, pages: number, cursor: Record<string, unknown> = scope(12)) {
  return JSON.stringify({ descriptor: { protocol: 3, kind: 'snapshot', token, pages, cursor }, next: pages });
}

describe('cleanupSnapshotStaging', () => {
  const pages = { [snapshotPageKey(BINDING, 'tok', 0)]: '[]', [snapshotPageKey(BINDING, 'tok', 1)]: '[]' };

  it.each<[string, Partial<WorkspaceMeta>, string | null, { generation?: string; token?: boolean; lease?: boolean }, boolean]>([
    ['every condition holds', {}, checkpoint('tok', 2), {}, true],
    ['the copy is not initialized', { initialized: false }, checkpoint('tok', 2), {}, false],
    ['another generation is given', {}, checkpoint('tok', 2), { generation: 'old' }, false],
    ['a lease is held and no token given', {}, checkpoint('tok', 2), { lease: true }, false],
    ['the checkpoint is no JSON', {}, '{', {}, false],
    ['the checkpoint is of another protocol', {}, checkpoint('tok', 2).replace('"protocol":3', '"protocol":2'), {}, false],
    ['the token holds a "/"', {}, checkpoint('t/k', 2), {}, false],
    ['the page count is too large', {}, checkpoint('tok', 1_000_001), {}, false],
    ['the checkpoint is of another incarnation', {}, checkpoint('tok', 2, { ...scope(12), incarnation: 'inc-0' }), {}, false],
    ['there is no checkpoint', {}, null, {}, false],
  ])('when %s: deletes %s', async (_case, meta, stored, options, deletes) => {
    const { store, backend, token } = await bound(meta);
    if (!options.lease) await setMeta(store, { lease: null });
    await seed(backend, 'staging', { ...pages, ...(stored === null ? {} : { [snapshotCheckpointKey(BINDING)]: stored }) });
    const before = Object.keys(await bucket(backend, 'staging'));
    await cleanupSnapshotStaging(store, options.token ? token : null, options.generation);
    expect(Object.keys(await bucket(backend, 'staging'))).toEqual(deletes ? [] : before);
  });

  it('refuses a fenced worker with "stale_worker"', async () => {
    const { store, token } = await bound();
    await fenceNetwork(store);
    expect(await reasonOf(cleanupSnapshotStaging(store, token))).toBe('stale_worker');
  });
});

describe('transfer values', () => {
  it('are put, read back and deleted under the fence', async () => {
    const { store, token } = await bound();
    const key = snapshotPageKey(BINDING, 'tok', 0);
    expect(await readTransfer(store, key)).toBeNull();
    await writeTransfer(store, key, '[{"id":"a"}]', token);
    expect(await readTransfer(store, key)).toBe('[{"id":"a"}]');
    await writeTransfer(store, key, null, token);
    expect(await readTransfer(store, key)).toBeNull();
    await fenceNetwork(store);
    expect(await reasonOf(writeTransfer(store, key, 'x', token))).toBe('stale_worker');
    expect(await rejectionOf(writeTransfer(store, key, 'x', { ...token, token: 'forged' }))).toMatchObject({ reason: 'stale_worker' });
  });
});
