import { describe, expect, it } from 'vitest';
import type { OutboxEntry, OutboxPatch } from '../outbox/outbox-entry';
import { bucketMap, projectRows } from './workspace-projection';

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
