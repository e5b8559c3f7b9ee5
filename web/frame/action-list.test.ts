import { autorun, runInAction } from 'mobx';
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

// The order as the list sees it: observed, each new array recorded.
function watch(ordered: () => readonly string[]) {
  const seen: (readonly string[])[] = [];
  const stop = autorun(() => void seen.push(ordered()));
  return { seen, stop };
}

describe('actionOrder', () => {
  it.each([
    { change: 'a title', row: action('b', 1, { title: 'renamed' }), order: null },
    { change: 'a tick', row: action('b', 1, { done: true }), order: null },
    { change: 'a sort order', row: action('b', 5), order: ['c', 'a', 'b'] },
    { change: 'a deletion', row: action('b', 1, { deleted_at: '2026-01-01T00:00:00Z' }), order: ['c', 'a'] },
    { change: 'a new row', row: action('d', -1), order: ['d', 'c', 'b', 'a'] },
  ])('after $change the list sees a new order only when one can have moved: $order', ({ row, order }) => {
    const table = tableOf([action('a', 2), action('b', 1), action('c', 0)]);
    const { seen, stop } = watch(actionOrder(table));
    runInAction(() => table.put(String(row.id), row));
    stop();
    expect(seen).toEqual(order === null ? [['c', 'b', 'a']] : [['c', 'b', 'a'], order]);
  });

  it('sees what changed while nobody watched it', () => {
    const table = tableOf([action('a', 2), action('b', 1)]);
    const ordered = actionOrder(table);
    watch(ordered).stop();
    runInAction(() => table.put('a', action('a', 0)));
    const { seen, stop } = watch(ordered);
    stop();
    expect(seen).toEqual([['a', 'b']]);
  });

  it('sorts once for a whole hydration, and again at the next move', () => {
    const table = tableOf([]);
    const { seen, stop } = watch(actionOrder(table));
    runInAction(() => ['x', 'y', 'z'].forEach((id, i) => table.put(id, action(id, -i))));
    runInAction(() => table.put('x', action('x', -5)));
    stop();
    expect(seen).toEqual([[], ['z', 'y', 'x'], ['x', 'z', 'y']]);
  });
});
