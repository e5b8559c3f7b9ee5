import { describe, expect, it } from 'vitest';
import type { OutboxEntry, OutboxPatch } from '../outbox/outbox-entry';
import { bucketMap, deletedKeys, projectRows, projectTables, rowsByTable } from './workspace-projection';

const patch = (key: string, fields: Record<string, unknown>, flags: Partial<OutboxPatch> = {}): OutboxPatch => ({
  table: key.split('/')[0]!,
  key,
  type: 'upsert',
  fields,
  create: false,
  restore: false,
  ...flags,
});
const queued = (...patches: OutboxPatch[]) => ({ patches }) as OutboxEntry;
const deleted = (key: string) => ({ table: key.split('/')[0], key: key.split('/').slice(1).join('/'), revision: 2, deleted: true });

describe('projectRows', () => {
  const records = new Map<string, unknown>([
    ['actions/a1', { id: 'a1', title: 'one', done: false }],
    ['actions/a2', { id: 'a2', title: 'two' }],
  ]);

  it('lays the patches over the records in order', () => {
    const rows = projectRows(records, new Map(), [
      queued(patch('actions/a1', { title: 'first' })),
      queued(patch('actions/a1', { title: 'second', done: true }), patch('actions/a3', { id: 'a3' }, { create: true })),
    ]);
    expect([...rows]).toEqual([
      ['actions/a1', { id: 'a1', title: 'second', done: true }],
      ['actions/a2', { id: 'a2', title: 'two' }],
      ['actions/a3', { id: 'a3' }],
    ]);
    // The records themselves are left as they were.
    expect(records.get('actions/a1')).toEqual({ id: 'a1', title: 'one', done: false });
  });

  it.each<[string, OutboxEntry[], Map<string, unknown>, unknown]>([
    ['hides an update of a row nobody has', [queued(patch('actions/a9', { title: 'x' }))], new Map(), undefined],
    ['shows a created row', [queued(patch('actions/a9', { id: 'a9' }, { create: true }))], new Map(), { id: 'a9' }],
    ['removes a deleted row', [queued(patch('actions/a1', { id: 'a1' }, { type: 'delete' }))], new Map(), undefined],
    [
      'shows a row deleted and created again',
      [queued(patch('actions/a1', { id: 'a1' }, { type: 'delete' })), queued(patch('actions/a1', { id: 'a1', title: 'new' }, { create: true }))],
      new Map(),
      { id: 'a1', title: 'new' },
    ],
    [
      'shows a canonical row deleted and added again by queued edits',
      [queued(patch('actions/a1', { id: 'a1' }, { type: 'delete' })), queued(patch('actions/a1', { id: 'a1', title: 'back' }))],
      new Map(),
      { id: 'a1', title: 'back' },
    ],
    [
      'keeps an update off a row the service deleted',
      [queued(patch('actions/a1', { title: 'x' }))],
      new Map([['actions/a1', deleted('actions/a1')]]),
      { id: 'a1', title: 'one', done: false },
    ],
    [
      'lets a restore and the patches after it over a deleted row',
      [queued(patch('actions/a1', { title: 'back' }, { restore: true })), queued(patch('actions/a1', { done: true }))],
      new Map([['actions/a1', deleted('actions/a1')]]),
      { id: 'a1', title: 'back', done: true },
    ],
  ])('%s', (_case, entries, revisions, row) => {
    const key = entries[0]!.patches[0]!.key;
    expect(projectRows(records, revisions, entries).get(key)).toEqual(row);
  });

  it('projects only the keys asked for, with the same rules', () => {
    const entries = [queued(patch('actions/a1', { title: 'x' }), patch('actions/a2', { title: 'y' }))];
    const rows = projectRows(records, new Map(), entries, (key) => key === 'actions/a2');
    expect([...rows]).toEqual([['actions/a2', { id: 'a2', title: 'y' }]]);
  });

  it('reads a bucket of a read as a map', () => {
    const read = { counter: 3, buckets: { records: [{ key: 'actions/a1', value: { id: 'a1' } }] } };
    expect(bucketMap(read, 'records')).toEqual(new Map([['actions/a1', { id: 'a1' }]]));
    expect(bucketMap(read, 'outbox')).toEqual(new Map());
  });
});

describe('projectTables', () => {
  // Seeded random queues over a few keys of two tables (and one this build
  // does not know), against the grouping of the whole projection.
  it.each(Array.from({ length: 40 }, (_, index) => index + 1))('groups exactly what projectRows shows, seed %i', (seed) => {
    let state = seed;
    const below = (count: number) => {
      state = (state * 1_103_515_245 + 12_345) % 2_147_483_648;
      return state % count;
    };
    const keys = ['actions/a1', 'actions/a2', 'actions/a3', 'goals/g1', 'goals/g2', 'nope/x'];
    const recordList = keys.filter(() => below(2) === 0).map((key) => ({ key, value: { id: key.split('/')[1], v: 0 } }));
    const records = new Map(recordList.map(({ key, value }) => [key, value]));
    const revisions = new Map(keys.filter(() => below(4) === 0).map((key) => [key, deleted(key)]));
    const entries = Array.from({ length: below(6) }, () =>
      queued(
        ...Array.from({ length: 1 + below(2) }, () =>
          patch(
            keys[below(keys.length)]!,
            { v: below(9) },
            { type: below(3) === 0 ? 'delete' : 'upsert', create: below(2) === 0, restore: below(5) === 0 },
          ),
        ),
      ),
    );
    const whole = projectRows(records, revisions, entries);
    const tables = projectTables(recordList, records, revisions, entries);
    expect(tables.rows).toEqual(rowsByTable(whole));
    expect(deletedKeys(revisions, tables)).toEqual(deletedKeys(revisions, whole));
  });
});
