import { describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import type { RowOp } from '../../engine/row-op';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { acquireNetworkLease, fenceNetwork, SYNC_CUTOVER_ID } from '../network-lease';
import type { OutboxEntry } from '../outbox/outbox-entry';
import type { RejectedRecord } from './rejected-writes';
import { putWrite, type WorkspaceBackend } from '../backend/workspace-backend';
import { reasonOf } from '../../testing/unit/rejection-of';
import { discardRejected, isolate, isolationWrites, rejected } from './rejected-writes';
import { pending } from '../outbox/local-write';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';
const T0 = 1_750_000_000_000;
const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

/** Operation ids in UUID form whose key order is their letter's. */
const op = (letter: string) => `00000000-0000-4000-8000-00000000000${letter}`;

async function workspace() {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  const token = (await acquireNetworkLease(store, 'runner', T0))!;
  return { store, backend: store.database, token };
}

const upsert = (key: string, doc: Record<string, unknown>): Record<string, RowOp[]> => ({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc }] });
const edit = (id: string, action: string, args: MutationRecord['args']): MutationRecord => ({ id, action, args, clientMutatedAt: AT });

/**
 * a creates person p1; b and c create rows naming p1, so they require a; d
 * names b's goal, so it requires b; e is unrelated; f edits a's row without
 * naming it, so it follows a without requiring it.
 */
async function queued(store: FlatWorkspaceStore) {
  store.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  await store.write(upsert('people/p1', { id: 'p1' }), edit(op('a'), 'createPerson', { id: 'p1', input: {} }));
  await store.write(upsert('goals/g1', { id: 'g1', person_id: 'p1' }), edit(op('b'), 'createGoal', { id: 'g1', input: { personId: 'p1' } }));
  await store.write(upsert('tags/t1', { id: 't1', person_id: 'p1' }), edit(op('c'), 'createTag', { id: 't1', input: { personId: 'p1' } }));
  await store.write(upsert('actions/a1', { id: 'a1', goal_id: 'g1' }), edit(op('d'), 'updateAction', { id: 'a1', input: { goalId: 'g1' } }));
  await store.write(upsert('habits/h1', { id: 'h1', name: 'x' }), edit(op('e'), 'updateHabit', { id: 'h1', input: { name: 'x' } }));
  await store.write(upsert('people/p1', { id: 'p1', name: 'P' }), edit(op('f'), 'updateAction', { id: 'a9', input: { name: 'P' } }));
  const entries = await pending(store);
  expect(entries.map((entry) => [entry.id, entry.requiredDependencies])).toEqual([
    [op('a'), []],
    [op('b'), [op('a')]],
    [op('c'), [op('a')]],
    [op('d'), [op('b')]],
    [op('e'), []],
    [op('f'), []],
  ]);
  expect(entries[5]!.dependencies).toEqual([op('a')]);
  return entries;
}

const bucket = async (backend: WorkspaceBackend, name: 'outbox' | 'rejected' | 'jobs') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;

describe('isolate', () => {
  it('moves the entry and everything that requires it, directly or not, with a report job each', async () => {
    const { store, backend, token } = await workspace();
    const entries = await queued(store);
    const listener = vi.fn();
    store.onLocalWrite(listener);
    await isolate(store, op('a'), 'action_rejected', token);

    expect(Object.keys(await bucket(backend, 'outbox'))).toEqual([op('e'), op('f')]);
    const rejected = await bucket(backend, 'rejected');
    expect(Object.keys(rejected)).toEqual([op('a'), op('b'), op('c'), op('d')]);
    expect(rejected[op('a')]).toEqual({ operation: entries[0], reason: 'action_rejected', at: expect.stringMatching(ISO) });
    for (const letter of ['b', 'c', 'd']) {
      expect(rejected[op(letter)]).toEqual({
        operation: entries.find((entry) => entry.id === op(letter)),
        reason: 'dependency_not_applied',
        at: expect.stringMatching(ISO),
        blockedBy: op('a'),
      });
    }
    const jobs = await bucket(backend, 'jobs');
    expect(Object.keys(jobs)).toEqual(['a', 'b', 'c', 'd'].map((letter) => `rejection:${op(letter)}`));
    expect(jobs[`rejection:${op('b')}`]).toEqual({
      key: `rejection:${op('b')}`,
      kind: 'write-rejection',
      binding: BINDING,
      diagnostic: {
        protocol: 4,
        cutoverId: SYNC_CUTOVER_ID,
        incarnation: 'inc-1',
        operation_id: op('b'),
        action: 'create_goal',
        reason: 'dependency_not_applied',
      },
      attempts: 0,
      nextAt: 0,
    });
    expect(jobs[`rejection:${op('a')}`]).toMatchObject({ diagnostic: { action: 'create_person', reason: 'action_rejected' } });
    expect(await store.readMetadata()).toMatchObject({ pendingCount: 2, rejectedCount: 4 });
    await Promise.resolve();
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('moves a dependant alone with its own dependants, and writes no report when asked not to', async () => {
    const { store, backend, token } = await workspace();
    await queued(store);
    await isolate(store, op('b'), 'rejected', token, false);
    expect(Object.keys(await bucket(backend, 'rejected'))).toEqual([op('b'), op('d')]);
    expect(await bucket(backend, 'jobs')).toEqual({});
    // a stays, and so does c, which requires a but not b.
    expect(Object.keys(await bucket(backend, 'outbox'))).toEqual([op('a'), op('c'), op('e'), op('f')]);
  });

  it('refuses a worker that lost its lease and writes nothing', async () => {
    const { store, backend, token } = await workspace();
    await queued(store);
    await fenceNetwork(store);
    const counter = await counterOf(backend);
    expect(await reasonOf(isolate(store, op('a'), 'action_rejected', token))).toBe('stale_worker');
    expect(await counterOf(backend)).toBe(counter);
  });

  it('writes nothing for an entry that is gone, and runs without a token', async () => {
    const { store, backend } = await workspace();
    await queued(store);
    const counter = await counterOf(backend);
    const listener = vi.fn();
    store.onLocalWrite(listener);
    await isolate(store, op('z'), 'action_rejected', null);
    expect(await counterOf(backend)).toBe(counter);
    await Promise.resolve();
    expect(listener).toHaveBeenCalledTimes(1);
  });
});

describe('isolationWrites', () => {
  it('stores the entry in the form given and carries its request hash into the report', async () => {
    const { store, backend } = await workspace();
    await queued(store);
    const read = await backend.read(['meta', 'outbox']);
    const updated = { ...(await pending(store))[3]!, status: 'sent', hash: 'ab'.repeat(32) } as OutboxEntry;
    const writes = isolationWrites(read, updated, 'stale_cursor', true);
    expect(writes.map((write) => [write.bucket, write.key, write.delete ?? false])).toEqual([
      ['rejected', op('d'), false],
      ['outbox', op('d'), true],
      ['jobs', `rejection:${op('d')}`, false],
    ]);
    expect((writes[0]!.value as RejectedRecord).operation).toBe(updated);
    expect(writes[2]!.value).toMatchObject({ diagnostic: { reason: 'stale_cursor', request_hash: 'ab'.repeat(32) } });
  });

  it('skips values that are not entries when looking for dependants', async () => {
    const { store, backend } = await workspace();
    await queued(store);
    const { counter } = await backend.read([]);
    await backend.commit({ expectedCounter: counter, writes: [putWrite('outbox', op('0'), { id: op('0'), requiredDependencies: [op('a')] })] });
    const read = await backend.read(['meta', 'outbox']);
    const writes = isolationWrites(read, (await pending(store))[0]!, 'deleted', false);
    expect(writes.filter((write) => write.bucket === 'outbox').map((write) => write.key)).toEqual([op('a'), op('b'), op('c'), op('d')]);
  });
});

describe('rejected records', () => {
  it('lists them in key order and forgets one at a time', async () => {
    const { store, backend, token } = await workspace();
    await queued(store);
    await isolate(store, op('a'), 'action_rejected', token, false);
    expect((await rejected(store)).map((record) => (record as RejectedRecord).operation.id)).toEqual([op('a'), op('b'), op('c'), op('d')]);

    const listener = vi.fn();
    store.onLocalWrite(listener);
    await discardRejected(store, op('c'));
    expect(Object.keys(await bucket(backend, 'rejected'))).toEqual([op('a'), op('b'), op('d')]);
    expect((await store.readMetadata()).rejectedCount).toBe(3);
    await Promise.resolve();
    expect(listener).toHaveBeenCalledTimes(1);
  });

  it('writes nothing and keeps the count when the record is not there', async () => {
    const { store, backend, token } = await workspace();
    await queued(store);
    await isolate(store, op('a'), 'action_rejected', token, false);
    const counter = await counterOf(backend);
    await discardRejected(store, 'never-rejected');
    expect(await counterOf(backend)).toBe(counter);
    expect((await store.readMetadata()).rejectedCount).toBe(4);
    await discardRejected(store, op('d'));
    await discardRejected(store, op('d'));
    expect(await counterOf(backend)).toBe(counter + 1);
    expect((await store.readMetadata()).rejectedCount).toBe(3);
  });
});
