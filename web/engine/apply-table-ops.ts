// Row operations onto the in-memory tables. The record key is the identity
// of a row: a join row's delete may carry no more than the key (its doc can
// be just {id: "first/second"}), so every operation is placed by its key.

import { runInAction } from 'mobx';
import type { RowOp } from './row-op';
import type { Tables } from './tables';

export const UNKNOWN_TABLE_WARNING = '[sync] skipping rows for a table this build does not know:';

/**
 * Applies the operations to the table of that name, in order and in one
 * action. Rows of a table this build does not know (a newer peer's) are
 * skipped with a warning; an operation whose key lies outside the table is
 * refused before anything is applied.
 */
export function applyTableOps(root: Tables, table: string, operations: readonly RowOp[]): void {
  const target = root.lookup(table);
  if (target === undefined) {
    console.warn(UNKNOWN_TABLE_WARNING, table);
    return;
  }
  const prefix = `${table}/`;
  const keys = operations.map((operation) => {
    const { key } = operation;
    if (typeof key !== 'string' || !key.startsWith(prefix) || key.length === prefix.length) {
      throw new Error('Invalid workspace record identity');
    }
    return key.slice(prefix.length);
  });
  runInAction(() => {
    operations.forEach((operation, index) => {
      if (operation.type === 'delete') target.remove(keys[index]!);
      else target.put(keys[index]!, operation.doc);
    });
  });
}
