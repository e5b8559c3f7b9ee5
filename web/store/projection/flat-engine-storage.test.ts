import { describe, expect, it } from 'vitest';
import type { EngineStorage } from '../../engine/engine-storage';
import type { MutationArgs, MutationRecord } from '../../engine/mutation-record';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import type { RowOp } from '../../engine/row-op';
import { WorkspaceError } from '../../engine/workspace-error';
import { engineStorageOf, flatStoreOf } from './flat-engine-storage';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { putWrite, type WorkspaceBackend, type WorkspaceWrite } from '../backend/workspace-backend';
import { metaWrite, type WorkspaceMeta } from '../workspace-meta';
import { isolate } from '../rejections/rejected-writes';
import { submission } from '../outbox/local-write';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';

async function workspace(mode: 'local' | 'bound' = 'bound') {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  if (mode === 'bound') await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  else await store.initialize();
  return { store, backend: store.database, storage: engineStorageOf(store) };
}

async function commit(backend: WorkspaceBackend, writes: WorkspaceWrite[]) {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes });
}

const upsert = (table: string, doc: WorkspaceRow): RowOp => ({ type: 'upsert', key: recordKey(table, doc), doc });
const edit = (id: string, action: string, args: MutationArgs): MutationRecord => ({
  id,
  action,
  args: { clientMutatedAt: AT, ...args },
  clientMutatedAt: AT,
});
const records = async (backend: WorkspaceBackend) =>
  Object.fromEntries((await backend.read(['records'])).buckets.records!.map((entry) => [entry.key, entry.value]));

describe('engineStorageOf and flatStoreOf', () => {
  it('answer one interface per store and the store behind it', async () => {
    const { store, storage } = await workspace();
    expect(engineStorageOf(store)).toBe(storage);
    expect(flatStoreOf(storage)).toBe(store);
    const other = await workspace();
    expect(engineStorageOf(other.store)).not.toBe(storage);
  });

  it('refuses any other storage, even a copy of an interface', async () => {
    const { storage } = await workspace();
    const copy: EngineStorage = { ...storage };
    for (const candidate of [copy, {}, null, 'storage']) {
      expect(() => flatStoreOf(candidate)).toThrow(new WorkspaceError('not_flat_workspace_storage'));
    }
  });
});

describe('the storage interface', () => {
  it('loads the projected rows of a table and tells whether any row is visible', async () => {
    const { store, storage } = await workspace();
    expect(await storage.hasAnyRow()).toBe(false);
    await store.write({ actions: [upsert('actions', { id: 'a1' })] }, edit('op-1', 'createAction', { id: 'a1', input: {} }));
    expect(await storage.loadRows('actions')).toEqual([{ id: 'a1' }]);
    expect(await storage.hasAnyRow()).toBe(true);
  });

  it('answers the cursor (0 when there is none) and the change counter', async () => {
    const { store, backend, storage } = await workspace();
    expect(await storage.getCursor()).toBe(0);
    await store.write({ actions: [upsert('actions', { id: 'a1' })] }, edit('op-1', 'createAction', { id: 'a1', input: {} }));
    const meta = await store.readMetadata();
    expect(await storage.changeCounter()).toBe(meta.projectionCounter);
    // A change that touches neither records nor outbox leaves the counter of the projection.
    await store.change(['jobs'], () => [putWrite('jobs', 'x', 1)]);
    expect(await storage.changeCounter()).toBe(meta.projectionCounter);

    const { projectionCounter: _dropped, ...older } = { ...meta, cursor: 9 };
    await commit(backend, [metaWrite(older as WorkspaceMeta)]);
    expect(await storage.getCursor()).toBe(9);
    expect(await storage.changeCounter()).toBe((await backend.read([])).counter);
  });

  it('writes rows with or without an edit, under the given replay id', async () => {
    const { store, backend, storage } = await workspace('local');
    await storage.applyLocal('actions', [upsert('actions', { id: 'a1' })], 'replay-1');
    await storage.applyLocalMany({ goals: [upsert('goals', { id: 'g1' })] }, 'replay-2');
    await storage.applyLocalAndEnqueue('tags', [upsert('tags', { id: 't1' })], edit('op-1', 'createTag', { id: 't1', input: {} }));
    await storage.applyLocalManyAndEnqueue({ people: [upsert('people', { id: 'p1' })] }, edit('op-2', 'createPerson', { id: 'p1', input: {} }));
    await storage.enqueue(edit('op-3', 'updateUserSettings', { id: 's', input: {} }));
    expect(Object.keys(await records(backend))).toEqual(['actions/a1', 'goals/g1', 'people/p1', 'tags/t1']);
    for (const key of ['replay-1', 'replay-2', 'op-1', 'op-2', 'op-3']) expect(await submission(store, key)).not.toBeNull();
    // The same write again lands once, and says it committed nothing.
    const counter = (await backend.read([])).counter;
    expect(await storage.applyLocal('actions', [upsert('actions', { id: 'a1' })], 'replay-1')).toEqual({ counter, committed: false });
    expect(await storage.applyLocal('actions', [upsert('actions', { id: 'a2' })], 'replay-3')).toEqual({ counter: counter + 1, committed: true });
  });

  it('lists queued edits as pending mutations and rejected ones as failed mutations', async () => {
    const { store, storage } = await workspace();
    const first = edit('op-1', 'createAction', { id: 'a1', input: {} });
    await storage.applyLocalManyAndEnqueue({ actions: [upsert('actions', { id: 'a1' })] }, first);
    await storage.applyLocalManyAndEnqueue({ goals: [upsert('goals', { id: 'g1' })] }, edit('op-2', 'createGoal', { id: 'g1', input: {} }));
    await storage.applyLocalManyAndEnqueue({ tags: [upsert('tags', { id: 't1' })] }, edit('op-3', 'createTag', { id: 't1', input: {} }));

    expect(await storage.pending(0)).toEqual([]);
    expect(await storage.pending(1)).toEqual([{ ...first, seq: 1, status: 'pending' }]);
    expect((await storage.pending(10)).map((mutation) => mutation.id)).toEqual(['op-1', 'op-2', 'op-3']);
    expect(await storage.pendingCount()).toBe(3);

    await isolate(store, 'op-3', 'action_rejected', null);
    await isolate(store, 'op-1', 'revision_conflict', null, false);
    // A quarantined value holds no operation and is no failed mutation.
    await store.change([], () => [putWrite('rejected', 'op-0', { original: 'x', reason: 'invalid_local_operation', at: AT })]);
    expect(await storage.failed(10)).toEqual([
      { ...first, seq: 1, status: 'failed', error: 'revision_conflict' },
      expect.objectContaining({ id: 'op-3', seq: 3, status: 'failed', error: 'action_rejected', action: 'createTag' }),
    ]);
    expect(await storage.failed(1)).toHaveLength(1);
    expect(await storage.failedCount()).toBe(3);
    expect(await storage.pendingCount()).toBe(1);

    await storage.forgetDiscarded('op-1');
    expect((await storage.failed(10)).map((mutation) => mutation.id)).toEqual(['op-3']);
    expect(await storage.failedCount()).toBe(2);
  });

  it('finds a row by id in the first table of the table order that has it', async () => {
    const { backend, storage } = await workspace();
    await commit(backend, [
      putWrite('records', 'goals/x', { id: 'x', name: 'goal' }),
      putWrite('records', 'actions/x', { id: 'x', title: 'action' }),
      putWrite('records', 'action_tags/x/t', { action_id: 'x', tag_id: 't' }),
    ]);
    expect(await storage.findRow('x')).toEqual({ table: 'actions', doc: { id: 'x', title: 'action' } });
    expect(await storage.findRow('t')).toBeNull();
  });

  it('answers the keys of queued creations, and the fixed answers of what it does not keep', async () => {
    const { store, storage } = await workspace();
    await commit(store.database, [putWrite('records', 'actions/a0', { id: 'a0' })]);
    await storage.applyLocalManyAndEnqueue({ actions: [upsert('actions', { id: 'a1' })] }, edit('op-1', 'createAction', { id: 'a1', input: {} }));
    await storage.applyLocalManyAndEnqueue(
      { actions: [upsert('actions', { id: 'a0', title: 'x' })] },
      edit('op-2', 'updateAction', { id: 'a0', input: { title: 'x' } }),
    );
    await storage.applyLocalManyAndEnqueue({ goals: [upsert('goals', { id: 'g1' })] }, edit('op-3', 'createGoal', { id: 'g1', input: {} }));
    expect(await storage.unconfirmedKeys()).toEqual(['actions/a1', 'goals/g1']);
    expect(await storage.confirmed(['actions/a1', 'x'])).toEqual(new Set(['actions/a1', 'x']));
    expect(await storage.discarded()).toEqual([]);
    expect(await storage.discardedCount()).toBe(0);
    expect(await storage.schemaDirty()).toBe(false);
    expect(await storage.schemaVersions()).toEqual({ schemaVersion: 1, minReaderVersion: 1 });
  });

  it.each([
    'applyEnvelope',
    'reconcile',
    'enqueueBefore',
    'markDone',
    'markFailed',
    'failWithDependents',
    'recordSent',
    'retryMutations',
    'retryFailed',
    'retryGroup',
    'markDiscarded',
  ] as const)('refuses %s: delivery belongs to the sync runner', async (member) => {
    const { backend, storage } = await workspace();
    const counter = (await backend.read([])).counter;
    await expect(storage[member]('op-1')).rejects.toEqual(new WorkspaceError('operation_owned_by_workspace_runner'));
    expect((await backend.read([])).counter).toBe(counter);
  });

  it('closes the store', async () => {
    const { store, storage } = await workspace();
    store.onLocalWrite(() => {});
    await storage.close();
    expect(store.listeners.size).toBe(0);
  });
});
