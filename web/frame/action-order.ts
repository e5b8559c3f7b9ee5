// The order of the workspace screen's actions. Many actions share a sort
// order (every quick capture starts at 0), so ties are broken by id: the
// order then is the same at every load, whatever order storage answers in.
// An action typed into the screen's field goes before every other, as the
// field's list shows the newest first.

import { compareCodeUnits } from '../lib/code-unit-order';
import type { WorkspaceRow } from '../engine/record-key';

const DEFAULT_SORT_ORDER = 0;

export const sortOrderOf = (row: WorkspaceRow): number =>
  typeof row.sort_order === 'number' && Number.isFinite(row.sort_order) ? row.sort_order : DEFAULT_SORT_ORDER;

/** Sort order first, then id: a total order, the same for every read of the same rows. */
export function compareActions(a: WorkspaceRow, b: WorkspaceRow): number {
  return sortOrderOf(a) - sortOrderOf(b) || compareCodeUnits(String(a.id), String(b.id));
}

/**
 * The ids of `rows` in compareActions' order, each row's sort order and id
 * read once rather than at every comparison (a sort of 100,000 rows makes
 * some 1.7 million of them).
 */
export function orderedIds(rows: readonly WorkspaceRow[]): string[] {
  const keyed = rows.map((row) => ({ order: sortOrderOf(row), id: String(row.id) }));
  keyed.sort((a, b) => a.order - b.order || compareCodeUnits(a.id, b.id));
  return keyed.map((key) => key.id);
}

/** A sort order before every one of the rows (the default when there are none). */
export function sortOrderBeforeAll(rows: readonly WorkspaceRow[]): number {
  if (rows.length === 0) return DEFAULT_SORT_ORDER;
  let lowest = Infinity;
  for (const row of rows) lowest = Math.min(lowest, sortOrderOf(row));
  return Math.floor(lowest) - 1;
}
