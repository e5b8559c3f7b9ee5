import { describe, expect, it, vi } from 'vitest';
import type { MutationArgs, MutationRecord } from '../../engine/mutation-record';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import type { RowOp } from '../../engine/row-op';
import { WorkspaceError } from '../../engine/workspace-error';
import { SYNCED_TABLES } from '../../engine/workspace-tables';
import { FlatWorkspaceStore, type InitializeOptions } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import type { OutboxEntry } from '../outbox/outbox-entry';
import { deleteWrite, putWrite, type WorkspaceBackend, type WorkspaceWrite } from '../backend/workspace-backend';
import { WorkspaceConflict } from '../backend/workspace-conflict';
import { metaWrite } from '../workspace-meta';
import { pending } from '../outbox/local-write';
import { readVisibleProjection, readVisibleRows, visibleRows } from './workspace-hydration';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function workspace(mode: 'local' | 'bound' = 'bound', options: InitializeOptions = {}) {
  const database = new MemoryWorkspaceDatabase();
  const open = () => new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  const store = open();
  if (mode === 'bound') await store.initialize({ binding: BINDING, intent: 'on', initialized: true, ...options });
  else await store.initialize(options);
  return { store, backend: store.database, open };
}

/** A commit straight to the database, as a snapshot or another window would make it. */
async function commit(backend: WorkspaceBackend, writes: WorkspaceWrite[]) {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes });
}

const revision = (key: string, deleted: boolean, number = 2) => ({
  table: key.slice(0, key.indexOf('/')),
  key: key.slice(key.indexOf('/') + 1),
  revision: number,
  deleted,
});
const upsert = (table: string, doc: WorkspaceRow): RowOp => ({ type: 'upsert', key: recordKey(table, doc), doc });
const remove = (table: string, doc: WorkspaceRow): RowOp => ({ type: 'delete', key: recordKey(table, doc), doc });
const edit = (id: string, action: string, args: MutationArgs, extra: Partial<MutationRecord> = {}): MutationRecord => ({
  id,
  action,
  args: { clientMutatedAt: AT, ...args },
  clientMutatedAt: AT,
  ...extra,
});
const bucket = async (backend: WorkspaceBackend, name: 'outbox' | 'rejected' | 'jobs' | 'records') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const keyed = (rows: WorkspaceRow[], table: string) => rows.map((row) => recordKey(table, row));

describe('readHydration', () => {
  it('answers every table in table order, the deleted keys, the projection counter and an adopt', async () => {
    const { store, backend } = await workspace();
    await commit(backend, [
      putWrite('records', 'goals/g1', { id: 'g1', name: 'goal' }),
      putWrite('records', 'actions/a1', { id: 'a1', title: 'one' }),
      putWrite('records', 'action_tags/a1/t1', { action_id: 'a1', tag_id: 't1' }),
      putWrite('revisions', 'actions/a9', revision('actions/a9', true)),
      putWrite('revisions', 'actions/a1', revision('actions/a1', false)),
    ]);
    await store.write(
      { actions: [upsert('actions', { id: 'a1', title: 'two' })] },
      edit('op-1', 'updateAction', { id: 'a1', input: { title: 'two' } }),
    );
    const meta = await store.readMetadata();

    const read = await store.readHydration();
    expect(Object.keys(read.rows)).toEqual(SYNCED_TABLES);
    expect(read.rows.actions).toEqual([{ id: 'a1', title: 'two' }]);
    expect(read.rows.goals).toEqual([{ id: 'g1', name: 'goal' }]);
    expect(read.rows.action_tags).toEqual([{ action_id: 'a1', tag_id: 't1' }]);
    expect(read.deletedKeys).toEqual(['actions/a9']);
    expect(read.counter).toBe(meta.projectionCounter);
    expect(store.view).toBeNull();
  });

  it('falls back to the database counter for a meta record without a projection counter', async () => {
    const { store, backend } = await workspace();
    const meta = await store.readMetadata();
    const { projectionCounter: _dropped, ...older } = meta;
    await commit(backend, [metaWrite(older as typeof meta)]);
    const read = await store.readHydration();
    expect(read.counter).toBe((await backend.read([])).counter);
  });

  it('adopts the whole read as the view and the visible ids', async () => {
    const { store, backend } = await workspace();
    await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1' }), putWrite('revisions', 'actions/a1', revision('actions/a1', false))]);
    await store.change([], (_read, meta) => {
      meta.cursor = 12;
      return [metaWrite(meta)];
    });
    await store.write({ goals: [upsert('goals', { id: 'g1' })] }, edit('op-1', 'createGoal', { id: 'g1', input: {} }));
    store.visibleIds.add('stale');

    const read = await store.readHydration();
    read.adopt();
    expect(store.view).toEqual({
      cursor: 12,
      // The vault whose state it holds: a write never bases an edit on another's.
      vault: 'vault-1:inc-1',
      rows: new Map([['actions/a1', { id: 'a1' }]]),
      revisions: new Map([['actions/a1', revision('actions/a1', false)]]),
      visibleIds: new Set(['op-1']),
    });
    expect(store.visibleIds).toEqual(new Set(['op-1']));
    // The view keeps its own set: a later write adds to the store's only.
    await store.write({ goals: [upsert('goals', { id: 'g2' })] }, edit('op-2', 'createGoal', { id: 'g2', input: {} }));
    expect(store.visibleIds).toEqual(new Set(['op-1', 'op-2']));
    expect(store.view!.visibleIds).toEqual(new Set(['op-1']));
  });

  it('refuses a bound copy that waits for its first snapshot', async () => {
    const { store } = await workspace('bound', { initialized: false });
    await expect(store.readHydration()).rejects.toEqual(new WorkspaceError('download_required'));
  });

  describe('projection rules', () => {
    it('hides a queued update of a row the service deleted, unless it or an earlier patch restores it', async () => {
      const { store, backend } = await workspace();
      await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1', title: 'old' })]);
      await store.write(
        { actions: [upsert('actions', { id: 'a1', title: 'edited' })] },
        edit('op-1', 'updateAction', { id: 'a1', input: { title: 'edited' } }),
      );
      // The service deleted the row meanwhile: its record goes, its revision says deleted.
      await commit(backend, [deleteWrite('records', 'actions/a1'), putWrite('revisions', 'actions/a1', revision('actions/a1', true, 3))]);

      let read = await store.readHydration();
      expect(read.rows.actions).toEqual([]);
      expect(read.deletedKeys).toEqual(['actions/a1']);

      // An undo brings it back; a later plain edit of it is shown on top.
      await store.write(
        { actions: [upsert('actions', { id: 'a1', title: 'back' })] },
        edit('op-2', 'updateAction', { id: 'a1', input: { title: 'back' } }, { restoreKeys: ['actions/a1'] }),
      );
      await store.write(
        { actions: [upsert('actions', { id: 'a1', title: 'back', done: true })] },
        edit('op-3', 'updateAction', { id: 'a1', input: { done: true } }),
      );
      read = await store.readHydration();
      expect(read.rows.actions).toEqual([{ id: 'a1', title: 'back', done: true }]);
      expect(read.deletedKeys).toEqual([]);
    });

    it('does not show a queued update of a row that is absent from records and was never created here', async () => {
      const { store, backend } = await workspace();
      await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1', title: 'old' })]);
      await store.write(
        { actions: [upsert('actions', { id: 'a1', title: 'new' })] },
        edit('op-1', 'updateAction', { id: 'a1', input: { title: 'new' } }),
      );
      expect((await pending(store))[0]!.patches[0]).toMatchObject({ create: false });
      // A snapshot without the row (and without a revision for it) replaced the records.
      await commit(backend, [deleteWrite('records', 'actions/a1')]);
      const read = await store.readHydration();
      expect(read.rows.actions).toEqual([]);
      expect(read.deletedKeys).toEqual([]);
    });

    it('shows a row deleted and then created again, after the rows that were there all along', async () => {
      const { store, backend } = await workspace();
      await commit(backend, [putWrite('records', 'actions/a0', { id: 'a0' })]);
      await store.write({ actions: [upsert('actions', { id: 'a5', title: 'first' })] }, edit('op-1', 'createAction', { id: 'a5', input: {} }));
      await store.write({ actions: [upsert('actions', { id: 'a6' })] }, edit('op-2', 'createAction', { id: 'a6', input: {} }));
      await store.write({ actions: [remove('actions', { id: 'a5' })] }, edit('op-3', 'destroyAction', { id: 'a5' }));
      await store.write({ actions: [upsert('actions', { id: 'a5', title: 'again' })] }, edit('op-4', 'createAction', { id: 'a5', input: {} }));
      const patches = (await pending(store)).map((entry) => [entry.patches[0]!.type, entry.patches[0]!.create]);
      expect(patches).toEqual([
        ['upsert', true],
        ['upsert', true],
        ['delete', false],
        ['upsert', true],
      ]);
      const read = await store.readHydration();
      // Records first in key order, then the rows patches added, in the order they were (last) added.
      expect(keyed(read.rows.actions!, 'actions')).toEqual(['actions/a0', 'actions/a6', 'actions/a5']);
      expect(read.rows.actions![2]).toEqual({ id: 'a5', title: 'again' });
    });
  });

  describe('invalid outbox values', () => {
    async function queuedWithDamage() {
      const { store, backend, open } = await workspace();
      await store.write(
        { actions: [upsert('actions', { id: 'a1', title: 'kept' })] },
        edit('op-1', 'createAction', { id: 'a1', input: { title: 'kept' } }),
      );
      await store.write({ goals: [upsert('goals', { id: 'g1', name: 'lost' })] }, edit('op-2', 'createGoal', { id: 'g1', input: { name: 'lost' } }));
      const damaged = { ...((await bucket(backend, 'outbox'))['op-2'] as OutboxEntry) } as Partial<OutboxEntry>;
      delete damaged.authored;
      damaged.hash = 'a'.repeat(64);
      await commit(backend, [putWrite('outbox', 'op-2', damaged), putWrite('outbox', 'op-9', 'not an entry')]);
      return { store, backend, open, damaged };
    }

    it('moves them to rejected with a report job each, then answers without them', async () => {
      const { store, backend, damaged } = await queuedWithDamage();
      const listener = vi.fn();
      store.onLocalWrite(listener);

      const read = await store.readHydration();
      expect(read.rows.actions).toEqual([{ id: 'a1', title: 'kept' }]);
      expect(read.rows.goals).toEqual([]);
      expect(Object.keys(await bucket(backend, 'outbox'))).toEqual(['op-1']);

      const rejected = await bucket(backend, 'rejected');
      expect(rejected).toEqual({
        'op-2': { original: damaged, reason: 'invalid_local_operation', at: expect.stringMatching(/Z$/) },
        'op-9': { original: 'not an entry', reason: 'invalid_local_operation', at: expect.stringMatching(/Z$/) },
      });
      const jobs = await bucket(backend, 'jobs');
      expect(Object.keys(jobs)).toEqual(['rejection:op-2', 'rejection:op-9']);
      expect(jobs['rejection:op-2']).toMatchObject({
        kind: 'write-rejection',
        binding: BINDING,
        diagnostic: {
          action: 'create_goal',
          reason: 'invalid_local_operation',
          request_hash: 'a'.repeat(64),
          operation_id: expect.stringMatching(UUID),
        },
      });
      expect(jobs['rejection:op-9']).toMatchObject({ diagnostic: { action: 'unknown', reason: 'invalid_local_operation' } });
      expect((jobs['rejection:op-9'] as { diagnostic: object }).diagnostic).not.toHaveProperty('request_hash');

      const meta = await store.readMetadata();
      expect(meta.pendingCount).toBe(1);
      expect(meta.rejectedCount).toBe(2);
      await Promise.resolve();
      expect(listener).toHaveBeenCalledTimes(1);
      // Nothing is left to move: the next hydration commits nothing.
      const counter = (await backend.read([])).counter;
      await store.readHydration();
      expect((await backend.read([])).counter).toBe(counter);
    });

    it('leaves a value alone that was replaced since the hydration read it', async () => {
      const { store, backend } = await queuedWithDamage();
      await commit(backend, [deleteWrite('outbox', 'op-9')]);
      const valid = (await bucket(backend, 'outbox'))['op-1'] as OutboxEntry;
      const read = backend.read.bind(backend);
      let raced = false;
      backend.read = async (buckets) => {
        const answer = await read(buckets);
        if (!raced && buckets.includes('records')) {
          raced = true;
          // Another window repairs the value between the hydration's read and its change.
          await commit(backend, [putWrite('outbox', 'op-2', { ...valid, id: 'op-2', seq: 5 })]);
        }
        return answer;
      };
      const hydration = await store.readHydration();
      expect(hydration.rows.actions).toEqual([{ id: 'a1', title: 'kept' }]);
      expect(Object.keys(await bucket(backend, 'outbox'))).toEqual(['op-1', 'op-2']);
      expect(await bucket(backend, 'rejected')).toEqual({});
      expect(await bucket(backend, 'jobs')).toEqual({});
    });
  });
});

describe('readVisibleProjection', () => {
  async function viewed() {
    const { store, backend, open } = await workspace();
    await commit(backend, [
      putWrite('records', 'actions/a1', { id: 'a1', title: 'one' }),
      putWrite('records', 'actions/a2', { id: 'a2', title: 'two' }),
      putWrite('revisions', 'actions/a1', revision('actions/a1', false)),
      putWrite('revisions', 'actions/a2', revision('actions/a2', false)),
    ]);
    (await store.readHydration()).adopt();
    return { store, backend, open };
  }

  it('answers only the keys asked for, with the projection rules, at one counter', async () => {
    const { store, backend } = await viewed();
    await store.write(
      { actions: [upsert('actions', { id: 'a1', title: 'edited' })] },
      edit('op-1', 'updateAction', { id: 'a1', input: { title: 'edited' } }),
    );
    await store.write(
      { actions: [upsert('actions', { id: 'a2', title: 'edited too' })] },
      edit('op-2', 'updateAction', { id: 'a2', input: { title: 'edited too' } }),
    );
    await store.change(['records', 'revisions'], () => [
      deleteWrite('records', 'actions/a2'),
      putWrite('revisions', 'actions/a2', revision('actions/a2', true, 3)),
      putWrite('records', 'goals/g1', { id: 'g1' }),
    ]);

    const read = await readVisibleProjection(store, ['actions/a1', 'actions/a2', 'actions/a1', 'actions/a3']);
    expect(Object.keys(read.rows)).toEqual(SYNCED_TABLES);
    expect(read.rows.actions).toEqual([{ id: 'a1', title: 'edited' }]);
    expect(read.rows.goals).toEqual([]);
    expect(read.deletedKeys).toEqual(['actions/a2']);
    expect(read.counter).toBe((await store.readMetadata()).projectionCounter);
    expect(await readVisibleRows(store, ['actions/a1'])).toEqual({ ...read.rows, actions: [{ id: 'a1', title: 'edited' }] });
    // What it answers for the keys is what a full hydration answers for them.
    const full = await store.readHydration();
    expect(full.rows.actions!.filter((row) => row.id === 'a1' || row.id === 'a2')).toEqual(read.rows.actions);
  });

  it('adopts only its keys into the view, replacing entries and leaving other rows as they were', async () => {
    const { store, backend } = await viewed();
    const view = store.view!;
    const untouched = view.rows.get('actions/a2')!;
    const replaced = view.rows.get('actions/a1')!;
    await store.write({ goals: [upsert('goals', { id: 'g1' })] }, edit('op-1', 'createGoal', { id: 'g1', input: {} }));
    await store.change(['records', 'revisions'], (_read, meta) => {
      meta.cursor = 30;
      return [
        putWrite('records', 'actions/a1', { id: 'a1', title: 'from the service' }),
        deleteWrite('revisions', 'actions/a1'),
        putWrite('records', 'actions/a2', { id: 'a2', title: 'not asked for' }),
        putWrite('records', 'tags/t1', { id: 't1' }),
        putWrite('revisions', 'tags/t1', revision('tags/t1', false)),
      ];
    });
    await commit(backend, [deleteWrite('records', 'actions/a1')]);
    store.visibleIds.clear();

    const read = await readVisibleProjection(store, ['actions/a1', 'tags/t1']);
    read.adopt();
    expect(store.view).toBe(view);
    expect(view.rows.has('actions/a1')).toBe(false);
    expect(view.revisions.has('actions/a1')).toBe(false);
    expect(view.rows.get('tags/t1')).toEqual({ id: 't1' });
    expect(view.revisions.get('tags/t1')).toEqual(revision('tags/t1', false));
    expect(view.rows.get('actions/a2')).toBe(untouched);
    expect(replaced).toEqual({ id: 'a1', title: 'one' });
    expect(view.cursor).toBe(30);
    expect(view.visibleIds).toEqual(new Set(['op-1']));
    expect(store.visibleIds).toEqual(new Set(['op-1']));
  });

  it('adopts nothing while no view exists', async () => {
    const { store } = await workspace();
    await store.write({ goals: [upsert('goals', { id: 'g1' })] }, edit('op-1', 'createGoal', { id: 'g1', input: {} }));
    store.visibleIds.clear();
    (await readVisibleProjection(store, ['goals/g1'])).adopt();
    expect(store.view).toBeNull();
    expect(store.visibleIds.size).toBe(0);
  });

  it('reads again when a commit lands between its reads, and gives up after 64 attempts', async () => {
    const { store, backend } = await viewed();
    const readKeys = backend.readKeys.bind(backend);
    let raced = 0;
    backend.readKeys = async (name, keys) => {
      if (raced < 3) {
        raced += 1;
        await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1', title: `race ${raced}` })]);
      }
      return readKeys(name, keys);
    };
    const read = await readVisibleProjection(store, ['actions/a1']);
    expect(raced).toBe(3);
    expect(read.rows.actions).toEqual([{ id: 'a1', title: 'race 3' }]);

    backend.readKeys = async (name, keys) => ({ ...(await readKeys(name, keys)), counter: -1 });
    await expect(readVisibleProjection(store, ['actions/a1'])).rejects.toBeInstanceOf(WorkspaceConflict);
  });
});

describe('visibleRows and readVisibleRows', () => {
  it('answer the projected rows of a table, and of all tables', async () => {
    const { store, backend } = await workspace();
    await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1' }), putWrite('records', 'action_skips/s1', { id: 's1' })]);
    await store.write({ actions: [upsert('actions', { id: 'a2' })] }, edit('op-1', 'createAction', { id: 'a2', input: {} }));
    expect(await visibleRows(store, 'actions')).toEqual([{ id: 'a1' }, { id: 'a2' }]);
    expect(await visibleRows(store, 'action_skips')).toEqual([{ id: 's1' }]);
    expect(await visibleRows(store, 'future_table')).toEqual([]);
    const all = await readVisibleRows(store);
    expect(Object.keys(all)).toEqual(SYNCED_TABLES);
    expect(all.actions).toEqual([{ id: 'a1' }, { id: 'a2' }]);
  });

  it('leave out rows of a table this build does not know', async () => {
    const { store, backend } = await workspace('local');
    await commit(backend, [putWrite('records', 'future_table/f1', { id: 'f1' })]);
    expect(Object.values(await readVisibleRows(store)).flat()).toEqual([]);
    expect(Object.values((await store.readHydration()).rows).flat()).toEqual([]);
  });
});
