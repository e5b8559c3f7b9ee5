import { runInAction } from 'mobx';
import { describe, expect, it } from 'vitest';
import type { WorkspaceRow } from '../engine/record-key';
import { Tables } from '../engine/tables';
import { actionOrder } from './action-list';

const action = (id: string, sort_order: number, extra: Partial<WorkspaceRow> = {}): WorkspaceRow => ({ id, title: id, sort_order, ...extra });

function tableOf(rows: WorkspaceRow[]) {
  const table = new Tables().table('actions');
  runInAction(() => rows.forEach((row) => table.put(String(row.id), row)));
  return table;
}

describe('actionOrder', () => {
  it.each([
    { change: 'a title', row: action('b', 1, { title: 'renamed' }), same: true, order: ['c', 'b', 'a'] },
    { change: 'a tick', row: action('b', 1, { done: true }), same: true, order: ['c', 'b', 'a'] },
    { change: 'a sort order', row: action('b', 5), same: false, order: ['c', 'a', 'b'] },
    { change: 'a deletion', row: action('b', 1, { deleted_at: '2026-01-01T00:00:00Z' }), same: false, order: ['c', 'a'] },
    { change: 'a new row', row: action('d', -1), same: false, order: ['d', 'c', 'b', 'a'] },
  ])('after $change answers the same array: $same', ({ row, same, order }) => {
    const table = tableOf([action('a', 2), action('b', 1), action('c', 0)]);
    const ordered = actionOrder(table);
    const before = ordered();
    expect(before).toEqual(['c', 'b', 'a']);
    runInAction(() => table.put(String(row.id), row));
    const after = ordered();
    expect(after).toEqual(order);
    expect(after === before).toBe(same);
  });
});
