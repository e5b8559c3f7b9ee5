import { describe, expect, it } from 'vitest';
import type { MutationArgs, MutationRecord } from '../../engine/mutation-record';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import type { RowOp } from '../../engine/row-op';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { deleteWrite, putWrite, type WorkspaceBackend, type WorkspaceBucket } from '../backend/workspace-backend';
import { isOutboxEntry, outboxEntries, type OutboxEntry } from './outbox-entry';
import { OutboxIndex } from './outbox-index';
import { pending } from './local-write';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';
const A1 = { id: 'a1', title: 'old', notes: 'n' };

const upsert = (table: string, doc: WorkspaceRow): RowOp => ({ type: 'upsert', key: recordKey(table, doc), doc });
const mutation = (id: string, action: string, args: MutationArgs): MutationRecord => ({
  id,
  action,
  args: { clientMutatedAt: AT, ...args },
  clientMutatedAt: AT,
});
const editAction = (store: FlatWorkspaceStore, id: string, input: Record<string, unknown>, row: WorkspaceRow) =>
  store.write({ actions: [upsert('actions', row)] }, mutation(id, 'updateAction', { id: row.id, input }));

// Two windows on one bound workspace; the first counts its whole reads of the outbox.
async function twoWindows() {
  const database = new MemoryWorkspaceDatabase();
  const open = () => new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  const first = open();
  const second = open();
  await first.initialize({ binding: BINDING, intent: 'on', initialized: true });
  const { counter } = await first.database.read([]);
  await first.database.commit({ expectedCounter: counter, writes: [putWrite('records', 'actions/a1', A1)] });
  const wholeReads = countWholeOutboxReads(first.database);
  return { first, second, wholeReads };
}

function countWholeOutboxReads(backend: WorkspaceBackend): { count: number } {
  const tally = { count: 0 };
  const read = backend.read.bind(backend);
  backend.read = async (buckets: readonly WorkspaceBucket[]) => {
    if (buckets.includes('outbox')) tally.count += 1;
    return read(buckets);
  };
  return tally;
}

const queue = async (backend: WorkspaceBackend) => outboxEntries(await backend.read(['outbox']));

describe("the queue's index", () => {
  it("is kept across a store's own writes, so a write reads only the keys it edits", async () => {
    const { first, wholeReads } = await twoWindows();
    await editAction(first, 'op-1', { title: 'a' }, { ...A1, title: 'a' });
    await editAction(first, 'op-2', { notes: 'b' }, { ...A1, title: 'a', notes: 'b' });
    await editAction(first, 'op-3', { notes: 'c' }, { ...A1, title: 'a', notes: 'c' });
    expect(wholeReads.count).toBe(1);
    expect((await pending(first)).map((entry) => entry.id)).toEqual(['op-1', 'op-2']);
  });

  const titleEdit = (store: FlatWorkspaceStore) => editAction(store, 'op-3', { title: 'b' }, { ...A1, title: 'b' });
  type Case = [
    string,
    (second: FlatWorkspaceStore) => Promise<unknown>,
    (first: FlatWorkspaceStore) => Promise<unknown>,
    (entries: OutboxEntry[]) => void,
  ];
  it.each<Case>([
    [
      'queues an edit of another field: the next title edit is not absorbed into the older entry',
      (second) => editAction(second, 'op-2', { notes: 'theirs' }, { ...A1, notes: 'theirs' }),
      titleEdit,
      (entries) => {
        expect(entries.map((entry) => entry.id)).toEqual(['op-1', 'op-2', 'op-3']);
        expect(entries[2]).toMatchObject({ seq: 3, patches: [{ fields: { id: 'a1', title: 'b' } }] });
      },
    ],
    [
      'delivers the entry: the next edit neither joins nor follows it',
      (second) => second.change([], () => [deleteWrite('outbox', 'op-1')]),
      titleEdit,
      (entries) => {
        expect(entries.map((entry) => entry.id)).toEqual(['op-3']);
        expect(entries[0]).toMatchObject({ dependencies: [], requiredDependencies: [] });
      },
    ],
    [
      'queues the creation of a row: the next edit of that row requires it',
      (second) =>
        second.write(
          { actions: [upsert('actions', { id: 'x1', title: 'new' })] },
          mutation('op-2', 'createAction', { id: 'x1', input: { title: 'new' } }),
        ),
      (first) =>
        first.write(
          { actions: [upsert('actions', { id: 'x1', title: 'b' })] },
          mutation('op-3', 'updateAction', { id: 'x1', input: { title: 'b' } }),
        ),
      (entries) => {
        expect(entries.map((entry) => entry.id)).toEqual(['op-1', 'op-2', 'op-3']);
        expect(entries[2]).toMatchObject({ requiredDependencies: ['op-2'], patches: [{ key: 'actions/x1', create: false }] });
      },
    ],
  ])('follows the real outbox when a second store %s between two writes', async (_case, between, next, check) => {
    const { first, second, wholeReads } = await twoWindows();
    await editAction(first, 'op-1', { title: 'a' }, { ...A1, title: 'a' });
    await between(second);
    await next(first);
    // The other commit was seen by its counter, and the index built again once.
    expect(wholeReads.count).toBe(2);
    const entries = await queue(first.database);
    check(entries);
    expect(await first.readMetadata()).toMatchObject({ pendingCount: entries.length });
  });

  it('answers what a fresh read answers after writes, absorptions, removals and a clear', async () => {
    const { first, second } = await twoWindows();
    const steps: (() => Promise<unknown>)[] = [
      () => editAction(first, 'op-1', { title: 'a' }, { ...A1, title: 'a' }),
      () => editAction(first, 'op-2', { title: 'ab' }, { ...A1, title: 'ab' }),
      () =>
        first.write({ goals: [upsert('goals', { id: 'g1', ž: 1, z: 2, '10': 3, '9': 4 })] }, mutation('op-3', 'createGoal', { id: 'g1', input: {} })),
      () => first.write({ goals: [upsert('goals', { id: 'g1', name: 'x' })] }, mutation('op-4', 'updateGoal', { id: 'g1', input: { name: 'x' } })),
      () => first.change(['outbox'], () => [putWrite('outbox', '0-broken', { id: '0-broken' })]),
      () => first.change([], () => [deleteWrite('outbox', 'op-1')]),
      () => editAction(first, 'op-5', { notes: 'c' }, { ...A1, notes: 'c' }),
      // Text cut in the middle of a character, in a value and in a member's name: the host keeps U+FFFD.
      () => editAction(first, 'op-5b', { notes: 'cut \uD83D' }, { ...A1, notes: 'cut \uD83D', ['\uDC00x']: '\uDE00\uD83D\uDE00' }),
      () => second.change([], () => [{ bucket: 'outbox', clear: true }]),
      () => editAction(first, 'op-6', { title: 'd' }, { ...A1, title: 'd' }),
    ];
    for (const [index, step] of steps.entries()) {
      await step();
      const read = await first.database.read(['outbox']);
      // Byte for byte what a read gives, member order included.
      expect(JSON.stringify(await pending(first)), `pending after step ${index + 1}`).toBe(JSON.stringify(outboxEntries(read)));
    }
  });

  it('finds an entry by its id as a scan of the queue does, and lays out the queue as a whole read does', async () => {
    const { first } = await twoWindows();
    await editAction(first, 'op-1', { title: 'a' }, { ...A1, title: 'a' });
    await editAction(first, 'op-2', { notes: 'b' }, { ...A1, title: 'a', notes: 'b' });
    const original = (await queue(first.database)).find((entry) => entry.id === 'op-2')!;
    // A damaged store: a second key carrying the id, first in queue order, and a value that is no entry.
    await first.change(['outbox'], () => [putWrite('outbox', 'z-copy', { ...original, seq: 0 }), putWrite('outbox', '0-broken', { id: 'op-9' })]);
    const check = async (seq: number) => {
      const { read, outbox } = await first.readEntries([], []);
      const whole = await first.database.read(['outbox']);
      const scanned = outboxEntries(whole).find((entry) => entry.id === 'op-2');
      expect(JSON.stringify(outbox.withId('op-2'))).toBe(JSON.stringify(scanned));
      expect(outbox.withId('op-2')?.seq).toBe(seq);
      expect(['op-1', 'op-9', 'none'].map((id) => outbox.holdsId(id))).toEqual([true, false, false]);
      const valid = whole.buckets.outbox!.filter((stored) => isOutboxEntry(stored.value));
      expect(JSON.stringify(outbox.withQueue(read).buckets.outbox)).toBe(JSON.stringify(valid));
    };
    await check(0);
    await first.change([], () => [deleteWrite('outbox', 'z-copy')]);
    await check(original.seq);
  });

  it('answers the tail, the entries touching keys, those creating ids and whether an entry has dependants', () => {
    const entry = (id: string, seq: number, keys: string[], extra: Partial<OutboxEntry> = {}): OutboxEntry =>
      ({
        id,
        seq,
        mutation: { id, action: 'updateAction', args: {}, clientMutatedAt: AT },
        command: { action: 'update_action' },
        authored: { at: AT, device: 'd', counter: seq },
        patches: keys.map((key) => ({ table: key.split('/')[0]!, key, type: 'upsert', fields: {}, create: false, restore: false })),
        byTable: {},
        baseCursor: 0,
        base: {},
        revisions: [],
        dependencies: [],
        requiredDependencies: [],
        status: 'queued',
        ...extra,
      }) as OutboxEntry;
    const created = entry('c', 1, ['actions/x'], { command: { action: 'create_action', input: { id: 'x' } } });
    const index = OutboxIndex.of({
      counter: 7,
      buckets: {
        outbox: [
          { key: 'b', value: entry('b', 2, ['actions/a', 'goals/g'], { dependencies: ['c'] }) },
          { key: 'c', value: created },
          { key: 'd', value: entry('d', 2, ['actions/a']) },
          { key: 'e', value: { id: 'e', seq: 9 } },
        ],
      },
    });
    expect(index.tail()?.id).toBe('d');
    expect(index.touching(['actions/a', 'actions/none']).map((found) => found.id)).toEqual(['b', 'd']);
    expect(index.introducing(['x', 'y']).map((found) => found.id)).toEqual(['c']);
    expect([index.hasDependents('c'), index.hasDependents('b')]).toEqual([true, false]);
    expect([...index.keys()]).toEqual(['b', 'c', 'd', 'e']);

    index.advance([deleteWrite('outbox', 'd'), deleteWrite('outbox', 'b'), putWrite('records', 'actions/a', {})], 8);
    expect([index.counter, index.tail()?.id, index.touching(['actions/a']), index.hasDependents('c')]).toEqual([8, 'c', [], false]);
  });
});
