import { describe, expect, it } from 'vitest';
import type { WorkspaceRow } from '../engine/record-key';
import { compareActions, orderedIds, sortOrderBeforeAll } from './action-order';

const row = (id: string, sort_order?: unknown): WorkspaceRow => ({ id, sort_order }) as WorkspaceRow;
const ids = (rows: WorkspaceRow[]) => [...rows].sort(compareActions).map((r) => r.id);

describe('compareActions', () => {
  it('gives one order for every storage order of rows that share a sort order', () => {
    const rows = [row('c', 0), row('a', 0), row('b', 0), row('z', -1), row('y', 2)];
    const expected = ['z', 'a', 'b', 'c', 'y'];
    expect(ids(rows)).toEqual(expected);
    expect(ids([...rows].reverse())).toEqual(expected);
  });

  it('is the order orderedIds gives', () => {
    const rows = [row('b', 'x'), row('a'), row('c', Number.NaN), row('d', -0.5), row('Z', 0), row('_', 0), row('e', 3)];
    expect(orderedIds(rows)).toEqual(ids(rows));
  });

  it('takes a missing or non-numeric sort order as 0', () => {
    expect(ids([row('b', 'x'), row('a'), row('c', Number.NaN), row('d', -0.5)])).toEqual(['d', 'a', 'b', 'c']);
  });
});

describe('sortOrderBeforeAll', () => {
  it.each<[string, WorkspaceRow[], number]>([
    ['no rows', [], 0],
    ['rows at 0', [row('a', 0), row('b', 0)], -1],
    ['a fraction lowest', [row('a', 3), row('b', -2.5)], -4],
    ['rows without sort order', [row('a')], -1],
  ])('%s', (_case, rows, expected) => {
    expect(sortOrderBeforeAll(rows)).toBe(expected);
  });

  it('keeps twenty actions typed one after the other newest first, by sort order alone', () => {
    const rows: WorkspaceRow[] = [row('old', 0)];
    for (let n = 0; n < 20; n++) rows.push(row(`t${String(n).padStart(2, '0')}`, sortOrderBeforeAll(rows)));
    // Ids chosen so that an id tie-break alone would give the opposite order.
    expect(ids(rows)).toEqual([
      ...rows
        .slice(1)
        .map((r) => r.id)
        .reverse(),
      'old',
    ]);
  });
});
