import { describe, expect, it, vi } from 'vitest';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import type { MutationArgs, MutationRecord } from '../../engine/mutation-record';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import type { ByTable, RowOp } from '../../engine/row-op';
import { casReferenceKey } from './cas-reference';
import { FlatWorkspaceStore, type InitializeOptions } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { outboxEntries, type OutboxEntry } from './outbox-entry';
import { putWrite, type WorkspaceBackend } from '../backend/workspace-backend';
import { metaWrite, type WorkspaceMeta } from '../workspace-meta';
import { bucketMap, projectRows } from '../projection/workspace-projection';
import { reasonOf } from '../../testing/unit/rejection-of';
import { pending, submission } from './local-write';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';

type Mode = 'local' | 'bound' | 'publishing';

// A store on the in-memory database through the real adapter; `open` gives
// another window on the same workspace.
async function workspace(mode: Mode = 'bound', options: InitializeOptions = {}) {
  const database = new MemoryWorkspaceDatabase();
  const open = () => new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  const store = open();
  if (mode === 'bound') await store.initialize({ binding: BINDING, intent: 'on', initialized: true, ...options });
  else await store.initialize(options);
  if (mode === 'publishing') await setMeta(store, { mode: 'publishing' });
  return { store, backend: store.database, open };
}

async function setMeta(store: FlatWorkspaceStore, change: Partial<WorkspaceMeta>) {
  await store.change([], (_read, meta) => {
    Object.assign(meta, change);
    return [metaWrite(meta)];
  });
}

/** Canonical rows (and revisions) as a snapshot would leave them. */
async function seed(backend: WorkspaceBackend, rows: [string, WorkspaceRow][], revisions: [string, unknown][] = []) {
  const { counter } = await backend.read([]);
  await backend.commit({
    expectedCounter: counter,
    writes: [
      ...rows.map(([table, row]) => putWrite('records', recordKey(table, row), row)),
      ...revisions.map(([key, value]) => putWrite('revisions', key, value)),
    ],
  });
}

const bucket = async (backend: WorkspaceBackend, name: 'records' | 'outbox' | 'replay' | 'revisions') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;
const queue = async (backend: WorkspaceBackend) => outboxEntries(await backend.read(['outbox']));
const storedMeta = async (store: FlatWorkspaceStore) => store.readMetadata();

const upsert = (table: string, doc: WorkspaceRow): RowOp => ({ type: 'upsert', key: recordKey(table, doc), doc });
const remove = (table: string, doc: WorkspaceRow): RowOp => ({ type: 'delete', key: recordKey(table, doc), doc });

function mutation(id: string, action: string, args: MutationArgs, extra: Partial<MutationRecord> = {}): MutationRecord {
  return { id, action, args: { clientMutatedAt: AT, ...args }, clientMutatedAt: AT, ...extra };
}

/** An edit of one action row: the op, its input, the whole new row. */
function editAction(store: FlatWorkspaceStore, id: string, input: Record<string, unknown>, row: WorkspaceRow, extra?: Partial<MutationRecord>) {
  return store.write({ actions: [upsert('actions', row)] }, mutation(id, 'updateAction', { id: row.id, input }, extra));
}

const A1 = { id: 'a1', title: 'old', done: false, notes: 'n', category_id: 'c1' };

describe('write in a local workspace', () => {
  it('puts and deletes records, queues nothing and keeps a replay record', async () => {
    const { store, backend } = await workspace('local');
    await seed(backend, [['actions', { id: 'gone' }]]);
    const listener = vi.fn();
    store.onLocalWrite(listener);
    const byTable: ByTable = { actions: [upsert('actions', { id: 'a1', title: 'x' }), remove('actions', { id: 'gone' })] };
    const edit = mutation('op-1', 'updateAction', { id: 'a1', input: { title: 'x' } });
    const { counter, committed } = await store.write(byTable, edit);

    expect(counter).toBe(await counterOf(backend));
    expect(committed).toBe(true);
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a1': { id: 'a1', title: 'x' } });
    expect(await bucket(backend, 'outbox')).toEqual({});
    expect(await submission(store, 'op-1')).toEqual({ hash: wireCommandDigest({ byTable, mutation: edit }), actionId: null, operationId: null });
    expect(store.visibleIds.size).toBe(0);
    await Promise.resolve();
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('accepts an edit whose operation has no server action, and rows without any edit', async () => {
    const { store, backend } = await workspace('local');
    await store.write({ actions: [upsert('actions', { id: 'a1' })] }, mutation('op-1', 'reorderSomething', {}));
    await store.write({ goals: [upsert('goals', { id: 'g1' })] }, null, { replayId: 'journal-1' });
    expect(Object.keys(await bucket(backend, 'records'))).toEqual(['actions/a1', 'goals/g1']);
    expect(Object.keys(await bucket(backend, 'replay'))).toEqual(['journal-1', 'op-1']);
  });

  it('takes a fresh replay key for a write without any id, so two such writes both apply', async () => {
    const { store, backend } = await workspace('local');
    const byTable = { actions: [upsert('actions', { id: 'a1' })] };
    await store.write(byTable);
    await store.write(byTable);
    expect(Object.keys(await bucket(backend, 'replay'))).toHaveLength(2);
  });

  it('keeps its own copy of the rows, so a caller changing them afterwards changes nothing stored', async () => {
    const { store, backend } = await workspace('local');
    const row = { id: 'a1', title: 'x' };
    const written = store.write({ actions: [upsert('actions', row)] });
    row.title = 'changed meanwhile';
    await written;
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a1': { id: 'a1', title: 'x' } });
  });
});

describe('write refusals', () => {
  it.each<[string, Mode, InitializeOptions, ByTable, MutationRecord | null, string]>([
    [
      'a row of a table the workspace lacks',
      'local',
      {},
      { future: [{ type: 'upsert', key: 'future/f', doc: { id: 'f' } }] },
      null,
      'invalid_record_identity',
    ],
    [
      'a row under the key of another',
      'bound',
      {},
      { actions: [{ type: 'upsert', key: 'actions/a2', doc: { id: 'a1' } }] },
      mutation('op-1', 'updateAction', { id: 'a1', input: {} }),
      'invalid_record_identity',
    ],
    ['rows without an edit when bound', 'bound', {}, { actions: [upsert('actions', { id: 'a1' })] }, null, 'domain_command_required'],
    ['rows without an edit while publishing', 'publishing', {}, { actions: [upsert('actions', { id: 'a1' })] }, null, 'domain_command_required'],
    [
      'an edit without a server action when bound',
      'bound',
      {},
      { actions: [upsert('actions', { id: 'a1' })] },
      mutation('op-1', 'reorderSomething', {}),
      'domain_command_required',
    ],
    [
      'an edit before the first snapshot',
      'bound',
      { initialized: false },
      { actions: [upsert('actions', { id: 'a1' })] },
      mutation('op-1', 'updateAction', { id: 'a1', input: {} }),
      'download_required',
    ],
  ])('refuses %s and writes nothing', async (_case, mode, options, byTable, edit, reason) => {
    const { store, backend } = await workspace(mode, options);
    const listener = vi.fn();
    store.onLocalWrite(listener);
    const before = await counterOf(backend);
    expect(await reasonOf(store.write(byTable, edit))).toBe(reason);
    expect(await counterOf(backend)).toBe(before);
    await Promise.resolve();
    expect(listener).not.toHaveBeenCalled();
  });

  it('lets the plain identity error through for a row without its id', async () => {
    const { store, backend } = await workspace('local');
    const before = await counterOf(backend);
    await expect(store.write({ actions: [{ type: 'upsert', key: 'actions/a1', doc: { title: 'x' } }] })).rejects.toThrow(
      'Invalid workspace record identity',
    );
    expect(await counterOf(backend)).toBe(before);
  });
});

describe('replay', () => {
  it('commits nothing for the same write made twice', async () => {
    const { store, backend } = await workspace('bound');
    const listener = vi.fn();
    store.onLocalWrite(listener);
    const byTable = { actions: [upsert('actions', { id: 'a1', title: 'x' })] };
    const edit = mutation('op-1', 'createAction', { id: 'a1', input: { title: 'x' } });
    const first = await store.write(byTable, edit);
    await Promise.resolve();
    const second = await store.write(structuredClone(byTable), structuredClone(edit));
    await Promise.resolve();
    expect(first.committed).toBe(true);
    expect(second).toEqual({ counter: first.counter, committed: false });
    expect(await counterOf(backend)).toBe(first.counter);
    expect(await queue(backend)).toHaveLength(1);
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('refuses another edit under a used replay key', async () => {
    const { store, backend } = await workspace('bound');
    await editAction(store, 'op-1', { title: 'x' }, { id: 'a1', title: 'x' });
    const before = await counterOf(backend);
    expect(await reasonOf(editAction(store, 'op-1', { title: 'y' }, { id: 'a1', title: 'y' }))).toBe('submission_identity_collision');
    expect(await reasonOf(store.write({}, null, { replayId: 'op-1' }))).toBe('submission_identity_collision');
    expect(await counterOf(backend)).toBe(before);
  });

  it('keys the replay record by submission id, then replay id, then the edit id, and keeps a given hash', async () => {
    const { store } = await workspace('local');
    const edit = () => mutation('op-9', 'updateAction', { id: 'a1', input: {} });
    await store.write({}, edit(), { submissionId: 's1', replayId: 'r1', submissionHash: 'given' });
    await store.write({}, edit(), { replayId: 'r2' });
    expect(await submission(store, 's1')).toMatchObject({ hash: 'given' });
    expect(await submission(store, 'r1')).toBeNull();
    expect(await submission(store, 'r2')).toMatchObject({ hash: wireCommandDigest({ byTable: {}, mutation: edit() }) });
    expect(await submission(store, 'op-9')).toBeNull();
  });
});

describe('write in a bound workspace', () => {
  it('queues one entry in the outbox and leaves records alone', async () => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]], [['actions/a1', { table: 'actions', key: 'a1', revision: 3, deleted: false }]]);
    await setMeta(store, { cursor: 7 });
    const listener = vi.fn();
    store.onLocalWrite(listener);
    const row = { ...A1, title: 'new' };
    const byTable = { actions: [upsert('actions', row)] };
    const edit = mutation('op-1', 'updateAction', { id: 'a1', input: { title: 'new' } });
    const { counter } = await store.write(byTable, edit);
    const meta = await storedMeta(store);

    expect(await pending(store)).toEqual([
      {
        id: 'op-1',
        seq: 1,
        mutation: edit,
        command: { action: 'update_action', identity: 'a1', input: { title: 'new', clientMutatedAt: AT } },
        authored: { at: AT, device: meta.deviceId, counter: 1 },
        patches: [{ table: 'actions', key: 'actions/a1', type: 'upsert', fields: { id: 'a1', title: 'new' }, create: false, restore: false }],
        byTable,
        baseCursor: 7,
        base: { 'actions/a1': A1 },
        revisions: [{ table: 'actions', key: 'a1', revision: 3, deleted: false }],
        dependencies: [],
        requiredDependencies: [],
        status: 'queued',
      },
    ]);
    expect(counter).toBe(meta.counter);
    expect(meta).toMatchObject({ sequence: 1, authoredCounter: 1, pendingCount: 1, projectionCounter: counter });
    expect(await bucket(backend, 'records')).toEqual({ 'actions/a1': A1 });
    expect(await submission(store, 'op-1')).toEqual({ hash: wireCommandDigest({ byTable, mutation: edit }), actionId: null, operationId: 'op-1' });
    expect([...store.visibleIds]).toEqual(['op-1']);
    await Promise.resolve();
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('queues with a null base cursor while publishing', async () => {
    const { store } = await workspace('publishing');
    await editAction(store, 'op-1', { title: 'x' }, { id: 'a1', title: 'x' });
    expect((await pending(store))[0]).toMatchObject({ baseCursor: null, base: { 'actions/a1': null }, revisions: [] });
  });

  it('takes cursor, base rows and revisions from the adopted view first', async () => {
    const { store, backend } = await workspace('bound');
    await setMeta(store, { cursor: 7 });
    const stored = { table: 'actions', key: 'a2', revision: 5, deleted: false };
    const seen = { table: 'actions', key: 'a1', revision: 2, deleted: false };
    await seed(
      backend,
      [
        ['actions', A1],
        ['actions', { id: 'a2', title: 'stored' }],
      ],
      [['actions/a2', stored]],
    );
    const viewRow = { ...A1, title: 'as the engine saw it' };
    store.view = { cursor: 5, rows: new Map([['actions/a1', viewRow]]), revisions: new Map([['actions/a1', seen]]), visibleIds: new Set() };
    const byTable = {
      actions: [upsert('actions', { ...A1, title: 'x' }), upsert('actions', { id: 'a2', title: 'y' }), upsert('actions', { id: 'a3' })],
    };
    await store.write(byTable, mutation('op-1', 'updateAction', { id: 'a1', input: { title: 'x' } }));
    viewRow.title = 'changed after the write';
    expect((await pending(store))[0]).toMatchObject({
      baseCursor: 5,
      base: { 'actions/a1': { ...A1, title: 'as the engine saw it' }, 'actions/a2': { id: 'a2', title: 'stored' }, 'actions/a3': null },
      revisions: [seen, stored],
    });
  });

  it('decides on the state it commits against when another window queued in between', async () => {
    const { store, backend, open } = await workspace('bound');
    const other = open();
    const read = backend.read.bind(backend);
    let raced = false;
    backend.read = async (buckets) => {
      const answer = await read(buckets);
      if (!raced && buckets.includes('outbox')) {
        raced = true;
        await other.write(
          { actions: [upsert('actions', { id: 'a1', title: 'new' })] },
          mutation('op-1', 'createAction', { id: 'a1', input: { title: 'new' } }),
        );
      }
      return answer;
    };
    await editAction(store, 'op-2', { title: 'renamed' }, { id: 'a1', title: 'renamed' });
    const entries = await queue(backend);
    expect(entries.map((entry) => [entry.id, entry.seq])).toEqual([
      ['op-1', 1],
      ['op-2', 2],
    ]);
    expect(entries[1]).toMatchObject({ dependencies: ['op-1'], requiredDependencies: ['op-1'] });
    expect(entries[1]!.patches[0]).toMatchObject({ create: false, fields: { id: 'a1', title: 'renamed' } });
  });
});

describe('patch fields', () => {
  // A1 is canonical; each case writes one operation and reads the patch back.
  it.each<[string, string, Record<string, unknown>, WorkspaceRow, WorkspaceRow, Partial<MutationRecord>?]>([
    ['keeps a named field even when unchanged', 'updateAction', { title: 'old' }, { ...A1 }, { id: 'a1', title: 'old' }],
    ['compares every field when the command names none', 'updateAction', {}, { ...A1, done: true, notes: 'n' }, { id: 'a1', done: true }],
    [
      'drops a changed field the command does not name',
      'updateAction',
      { title: 'x' },
      { ...A1, title: 'x', notes: 'other' },
      { id: 'a1', title: 'x' },
    ],
    [
      'adds a reference the row did not have',
      'updateAction',
      { title: 'x' },
      { ...A1, title: 'x', kest_block_id: 'k1' },
      { id: 'a1', title: 'x', kest_block_id: 'k1' },
    ],
    [
      'leaves an existing reference to the naming rule',
      'updateAction',
      { title: 'x' },
      { ...A1, title: 'x', category_id: 'c2' },
      { id: 'a1', title: 'x' },
    ],
    [
      'counts no time or revision as named',
      'updateAction',
      { expectedRevision: 'r1' },
      { ...A1, client_mutated_at: 'later', expected_revision: 'r1', done: true },
      { id: 'a1', client_mutated_at: 'later', expected_revision: 'r1', done: true },
    ],
    ['names fields only when the doc has them', 'updateAction', { title: 'x', unknownField: 1 }, { ...A1, title: 'x' }, { id: 'a1', title: 'x' }],
  ])('%s', async (_case, action, input, doc, fields) => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    await store.write({ actions: [upsert('actions', doc)] }, mutation('op-1', action, { id: 'a1', input }));
    expect((await pending(store))[0]!.patches).toEqual([
      { table: 'actions', key: 'actions/a1', type: 'upsert', fields, create: false, restore: false },
    ]);
  });

  it('compares with the projection, not the records', async () => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    await editAction(store, 'op-1', { title: 'mid', done: true }, { ...A1, title: 'mid', done: true });
    await editAction(store, 'op-2', {}, { ...A1, title: 'mid', done: true, notes: 'changed' });
    expect((await pending(store))[1]!.patches[0]!.fields).toEqual({ id: 'a1', notes: 'changed' });
  });

  it('sends a new row whole with create, and a later edit of it without', async () => {
    const { store } = await workspace('bound');
    const row = { id: 'a1', title: 'new', done: false };
    await store.write({ actions: [upsert('actions', row)] }, mutation('op-1', 'createAction', { id: 'a1', input: { title: 'new' } }));
    await editAction(store, 'op-2', { done: true }, { ...row, done: true });
    const [created, edited] = await pending(store);
    expect(created!.patches[0]).toMatchObject({ create: true, fields: row });
    expect(edited!.patches[0]).toMatchObject({ create: false, fields: { id: 'a1', done: true } });
  });

  it('marks the keys the edit restores, and a delete as a delete', async () => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [
      ['actions', A1],
      ['tags', { id: 't1' }],
    ]);
    const byTable = { actions: [upsert('actions', { ...A1, title: 'back' })], tags: [remove('tags', { id: 't1' })] };
    await store.write(byTable, mutation('op-1', 'updateAction', { id: 'a1', input: { title: 'back' } }, { restoreKeys: ['actions/a1'] }));
    expect((await pending(store))[0]!.patches).toEqual([
      { table: 'actions', key: 'actions/a1', type: 'upsert', fields: { id: 'a1', title: 'back' }, create: false, restore: true },
      { table: 'tags', key: 'tags/t1', type: 'delete', fields: { id: 't1' }, create: false, restore: false },
    ]);
  });
});

describe('authored stamps', () => {
  it.each([
    ['a valid time', '2026-03-01T10:00:00+02:00', { at: '2026-03-01T10:00:00+02:00' }],
    ['the 30th of February', '2026-02-30T10:00:00Z', { at: '1970-01-01T00:00:00.000Z', legacyUnknown: true }],
    ['a time without its zone', '2026-03-01T10:00:00', { at: '1970-01-01T00:00:00.000Z', legacyUnknown: true }],
  ])('stamps an edit made at %s', async (_case, clientMutatedAt, stamp) => {
    const { store } = await workspace('bound');
    const { deviceId } = await storedMeta(store);
    await store.write({}, mutation('op-1', 'updateAction', { id: 'a1', input: {} }, { clientMutatedAt }));
    expect((await pending(store))[0]!.authored).toEqual({ ...stamp, device: deviceId, counter: 1 });
  });

  it('counts up across entries and is kept in the meta record', async () => {
    const { store } = await workspace('bound');
    await editAction(store, 'op-1', { title: 'x' }, { id: 'a1', title: 'x' });
    await editAction(store, 'op-2', { done: true }, { id: 'a1', done: true });
    expect((await pending(store)).map((entry) => [entry.seq, entry.authored.counter])).toEqual([
      [1, 1],
      [2, 2],
    ]);
    expect(await storedMeta(store)).toMatchObject({ sequence: 2, authoredCounter: 2 });
  });
});

describe('dependencies', () => {
  it('requires the entry that creates a row the edit names', async () => {
    const { store } = await workspace('bound');
    await store.write({ tags: [upsert('tags', { id: 't1', name: 'x' })] }, mutation('op-1', 'createTag', { id: 't1', input: { name: 'x' } }));
    await store.write({ people: [upsert('people', { id: 'p1' })] }, mutation('op-2', 'createPerson', { id: 'p1', input: {} }));
    await store.write({ goals: [upsert('goals', { id: 'g1' })] }, mutation('op-3', 'createGoal', { id: 'g1', input: {} }));
    await store.write(
      { action_tags: [upsert('action_tags', { action_id: 'a1', tag_id: 't1' })] },
      mutation('op-4', 'addTagToAction', { id: 'a1', input: { tagId: 't1', personIds: [['p1']] } }),
    );
    expect((await pending(store))[3]).toMatchObject({ dependencies: ['op-1', 'op-2'], requiredDependencies: ['op-1', 'op-2'] });
  });

  it('follows an edit of the same row only when that entry is visible to this window', async () => {
    const { store, backend, open } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    store.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
    await editAction(store, 'op-1', { title: 'x' }, { ...A1, title: 'x' });
    await editAction(store, 'op-2', { done: true }, { ...A1, title: 'x', done: true });
    // Another window, whose engine has not shown op-1 and op-2.
    const other = open();
    other.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
    await editAction(other, 'op-3', { title: 'y' }, { ...A1, title: 'y', done: true });
    const entries = await pending(store);
    expect(entries.map((entry) => entry.id)).toEqual(['op-1', 'op-2', 'op-3']);
    expect(entries[1]).toMatchObject({ dependencies: ['op-1'], requiredDependencies: [] });
    expect(entries[2]).toMatchObject({ dependencies: [], requiredDependencies: [] });
  });

  it('makes every dependency required for an edit with an expected revision', async () => {
    const { store, backend } = await workspace('bound');
    const draft = { id: 'd1', document: 'a', revision_id: 'r1' };
    await seed(backend, [['review_template_drafts', draft]]);
    store.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
    const save = (id: string, input: Record<string, unknown>, doc: WorkspaceRow) =>
      store.write({ review_template_drafts: [upsert('review_template_drafts', doc)] }, mutation(id, 'saveReviewTemplateDraft', { id: 'd1', input }));
    await save('op-1', { document: 'b' }, { ...draft, document: 'b' });
    await save('op-2', { document: 'c', expectedRevision: 'r1' }, { ...draft, document: 'c' });
    expect((await pending(store))[1]).toMatchObject({ dependencies: ['op-1'], requiredDependencies: ['op-1'] });
  });

  describe('revision chains', () => {
    const target = { table: 'review_template_drafts', key: 'd1', field: 'revision_id' };
    const reference = (before: string, after: string, operationId: string, change: Record<string, unknown> = {}) =>
      putWrite('references', casReferenceKey(target.table, target.key, target.field, before), {
        ...target,
        before,
        after,
        operationId,
        operationIds: [operationId],
        ...change,
      });

    async function chained(references: ReturnType<typeof reference>[]) {
      const { store, backend } = await workspace('bound');
      const { counter } = await backend.read([]);
      await backend.commit({ expectedCounter: counter, writes: references });
      await store.write(
        { review_template_drafts: [upsert('review_template_drafts', { id: 'd1', document: 'x' })] },
        mutation('op-new', 'saveReviewTemplateDraft', { id: 'd1', input: { document: 'x', expectedRevision: 'r0' } }),
      );
      return (await pending(store))[0]!;
    }

    it.each<[string, ReturnType<typeof reference>[], string[]]>([
      ['follows the transitions from the expected revision', [reference('r0', 'r1', 'op-a'), reference('r1', 'r2', 'op-b')], ['op-a', 'op-b']],
      ['stops where no transition starts', [reference('r1', 'r2', 'op-b')], []],
      [
        'stops at a transition of another field',
        [reference('r0', 'r1', 'op-a'), reference('r1', 'r2', 'op-b', { field: 'head_revision' })],
        ['op-a'],
      ],
      [
        'stops at a transition stored under the wrong revision',
        [reference('r0', 'r1', 'op-a'), reference('r1', 'r2', 'op-b', { before: 'r9' })],
        ['op-a'],
      ],
      ['stops at a transition without a text after', [reference('r0', 'r1', 'op-a'), reference('r1', 'r2', 'op-b', { after: null })], ['op-a']],
      ['stops at a transition without a text operation', [reference('r0', 'r1', 'op-a', { operationId: 7 })], []],
      ['stops when it comes back to a revision it saw', [reference('r0', 'r1', 'op-a'), reference('r1', 'r0', 'op-b')], ['op-a', 'op-b']],
    ])('%s', async (_case, references, operations) => {
      const entry = await chained(references);
      expect(entry.dependencies).toEqual(operations);
      expect(entry.requiredDependencies).toEqual(operations);
    });

    it('ends after 64 steps', async () => {
      const references = Array.from({ length: 70 }, (_, step) => reference(`r${step}`, `r${step + 1}`, `op-${step + 1}`));
      const entry = await chained(references);
      expect(entry.dependencies).toEqual(Array.from({ length: 64 }, (_, step) => `op-${step + 1}`));
      expect(entry.requiredDependencies).toEqual(entry.dependencies);
    });
  });
});

describe('coalescing', () => {
  it('absorbs a typing burst into one entry that moves to the end', async () => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    const titles = ['h', 'he', 'hel', 'hell', 'hello'];
    for (const [index, title] of titles.entries()) await editAction(store, `op-${index + 1}`, { title }, { ...A1, title });
    const entries = await pending(store);
    expect(entries).toHaveLength(1);
    expect(entries[0]).toMatchObject({
      id: 'op-1',
      seq: 5,
      mutation: { id: 'op-1', action: 'updateAction', args: { id: 'a1', input: { title: 'hello' } } },
      command: { action: 'update_action', identity: 'a1', input: { title: 'hello', clientMutatedAt: AT } },
      authored: { counter: 5 },
      patches: [{ key: 'actions/a1', fields: { id: 'a1', title: 'hello' }, create: false }],
      byTable: { actions: [upsert('actions', { ...A1, title: 'hello' })] },
      base: { 'actions/a1': A1 },
      dependencies: [],
    });
    for (const id of ['op-2', 'op-5']) expect((await submission(store, id))!.operationId).toBe('op-1');
    expect(await storedMeta(store)).toMatchObject({ pendingCount: 1, sequence: 5 });
  });

  it('keeps alternating fields apart', async () => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    await editAction(store, 'op-1', { title: 'a' }, { ...A1, title: 'a' });
    await editAction(store, 'op-2', { notes: 'b' }, { ...A1, title: 'a', notes: 'b' });
    await editAction(store, 'op-3', { title: 'c' }, { ...A1, title: 'c', notes: 'b' });
    expect((await pending(store)).map((entry) => [entry.id, entry.patches[0]!.fields])).toEqual([
      ['op-1', { id: 'a1', title: 'a' }],
      ['op-2', { id: 'a1', notes: 'b' }],
      ['op-3', { id: 'a1', title: 'c' }],
    ]);
  });

  it('keeps edits of different rows apart though they share a coalescing key', async () => {
    const { store } = await workspace('bound');
    const tag = (id: string, tagId: string) =>
      store.write(
        { action_tags: [upsert('action_tags', { action_id: 'a1', tag_id: tagId })] },
        mutation(id, 'addTagToAction', { id: 'a1', input: { tagId } }),
      );
    await tag('op-1', 't1');
    await tag('op-2', 't2');
    const entries = await pending(store);
    expect(entries.map((entry) => entry.command.input?.tagId)).toEqual(['t1', 't2']);
    expect(entries.map((entry) => entry.patches.map((patch) => patch.key))).toEqual([['action_tags/a1/t1'], ['action_tags/a1/t2']]);
  });

  it('keeps a row the tail created a new row, so it stays in the projection', async () => {
    const { store, backend } = await workspace('bound');
    const settings = (id: string, theme: string) =>
      store.write(
        { user_settings: [upsert('user_settings', { id: 's1', theme, logo: 'logo-1' })] },
        mutation(id, 'upsertUserSettings', { id: 's1', input: { theme } }),
      );
    await settings('op-1', 'dark');
    await settings('op-2', 'light');
    const entries = await pending(store);
    expect(entries).toHaveLength(1);
    expect(entries[0]!.patches).toEqual([
      {
        table: 'user_settings',
        key: 'user_settings/s1',
        type: 'upsert',
        fields: { id: 's1', theme: 'light', logo: 'logo-1' },
        create: true,
        restore: false,
      },
    ]);
    const read = await backend.read(['records', 'revisions', 'outbox']);
    expect(projectRows(bucketMap(read, 'records'), bucketMap(read, 'revisions'), outboxEntries(read)).get('user_settings/s1')).toEqual({
      id: 's1',
      theme: 'light',
      logo: 'logo-1',
    });
  });

  it('merges the dependencies, the restored keys and the expected revision', async () => {
    const { store, backend } = await workspace('bound');
    const draft = { id: 'd1', document: 'a', revision_id: 'r1' };
    await seed(backend, [['review_template_drafts', draft]]);
    await store.write({ people: [upsert('people', { id: 'p1' })] }, mutation('op-0', 'createPerson', { id: 'p1', input: {} }));
    const save = (id: string, input: Record<string, unknown>, restoreKeys?: string[]) =>
      store.write(
        {
          review_template_drafts: [
            upsert('review_template_drafts', { ...draft, document: input.document, ...(input.ownerId ? { owner_id: input.ownerId } : {}) }),
          ],
        },
        mutation(id, 'saveReviewTemplateDraft', { id: 'd1', input }, restoreKeys ? { restoreKeys } : {}),
      );
    await save('op-1', { document: 'b', expectedRevision: 'r1' }, ['review_template_drafts/d1']);
    await save('op-2', { document: 'c', expectedRevision: 'r2', ownerId: 'p1' }, ['x/1']);
    const entries = await pending(store);
    // Different input keys: two entries. Merge the third into the second.
    expect(entries).toHaveLength(3);
    await save('op-3', { document: 'd', expectedRevision: 'r3', ownerId: 'p1' }, ['x/2', 'x/1']);
    const merged = (await pending(store))[2]!;
    expect(merged).toMatchObject({
      id: 'op-2',
      seq: 4,
      mutation: { id: 'op-2', args: { input: { document: 'd', expectedRevision: 'r2', ownerId: 'p1' } }, restoreKeys: ['x/1', 'x/2'] },
      command: { action: 'save_review_template_draft', identity: 'd1', input: { document: 'd', expectedRevision: 'r2', ownerId: 'p1' } },
      dependencies: ['op-0'],
      requiredDependencies: ['op-0'],
    });
    expect(merged.patches[0]).toMatchObject({ restore: false, fields: { id: 'd1', document: 'd', owner_id: 'p1' } });
  });

  it('keeps restore when the tail restored the row', async () => {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    await editAction(store, 'op-1', { title: 'a' }, { ...A1, title: 'a' }, { restoreKeys: ['actions/a1'] });
    await editAction(store, 'op-2', { title: 'b' }, { ...A1, title: 'b' });
    const [entry] = await pending(store);
    expect(entry).toMatchObject({ id: 'op-1', mutation: { restoreKeys: ['actions/a1'] }, patches: [{ restore: true, fields: { title: 'b' } }] });
  });

  async function tailThen(prepare: (store: FlatWorkspaceStore, backend: WorkspaceBackend) => Promise<void>) {
    const { store, backend } = await workspace('bound');
    await seed(backend, [['actions', A1]]);
    await editAction(store, 'op-1', { title: 'a' }, { ...A1, title: 'a' });
    await prepare(store, backend);
    await editAction(store, 'op-2', { title: 'b' }, { ...A1, title: 'b' });
    return (await queue(backend)).map((entry) => entry.id);
  }

  const rewriteTail = (change: (entry: OutboxEntry) => void) => async (_store: FlatWorkspaceStore, backend: WorkspaceBackend) => {
    const read = await backend.read(['outbox']);
    const entry = structuredClone(read.buckets.outbox![0]!.value) as OutboxEntry;
    change(entry);
    await backend.commit({ expectedCounter: read.counter, writes: [putWrite('outbox', entry.id, entry)] });
  };

  it.each<[string, (store: FlatWorkspaceStore, backend: WorkspaceBackend) => Promise<void>]>([
    ['is prepared', rewriteTail((entry) => void (entry.status = 'prepared'))],
    ['has a request', rewriteTail((entry) => void (entry.request = { client_mutation_id: entry.id }))],
    [
      'has a dependant',
      async (store) => {
        await store.write({ goals: [upsert('goals', { id: 'g1' })] }, mutation('op-x', 'updateGoal', { id: 'g1', input: {} }));
        await rewriteTail((entry) => {
          entry.seq = 99;
          entry.dependencies = ['op-1'];
        })(store, store.database);
      },
    ],
    [
      'is not the newest entry',
      async (store) => {
        await store.write({ goals: [upsert('goals', { id: 'g1' })] }, mutation('op-x', 'updateGoal', { id: 'g1', input: {} }));
      },
    ],
  ])('absorbs nothing into a tail that %s', async (_case, prepare) => {
    expect(await tailThen(prepare)).toContain('op-2');
  });
});

describe('pending and submission', () => {
  it('answers valid entries in seq order and skips the rest', async () => {
    const { store, backend } = await workspace('bound');
    await editAction(store, 'op-1', { title: 'a' }, { id: 'a1', title: 'a' });
    await editAction(store, 'op-2', { done: true }, { id: 'a1', title: 'a', done: true });
    const { counter } = await backend.read([]);
    await backend.commit({ expectedCounter: counter, writes: [putWrite('outbox', '0-broken', { id: '0-broken', seq: 0 })] });
    expect((await pending(store)).map((entry) => entry.id)).toEqual(['op-1', 'op-2']);
    expect(await submission(store, 'nothing')).toBeNull();
  });

  it.each<[string, Record<string, unknown>]>([
    ['without args', {}],
    ['with null args', { args: null }],
  ])('skips a stored entry whose mutation is %s, and the next write lands', async (_case, args) => {
    const { store, backend } = await workspace('bound');
    await editAction(store, 'op-1', { title: 'a' }, { id: 'a1', title: 'a' });
    const [good] = await queue(backend);
    const { args: _dropped, ...bare } = good!.mutation;
    const damaged = { ...good!, id: 'op-9', seq: 9, mutation: { ...bare, id: 'op-9', ...args } };
    const { counter } = await backend.read([]);
    await backend.commit({ expectedCounter: counter, writes: [putWrite('outbox', 'op-9', damaged)] });
    expect((await pending(store)).map((entry) => entry.id)).toEqual(['op-1']);

    await editAction(store, 'op-2', { done: true }, { id: 'a1', title: 'a', done: true });
    expect((await pending(store)).map((entry) => entry.id)).toEqual(['op-1', 'op-2']);
  });
});
