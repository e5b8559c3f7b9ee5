// The identity check of a row operation before anything is stored under its
// key: a row must land under the key its own identity fields give, in a
// table the workspace has.

import { recordKey } from '../../engine/record-key';
import type { RowOp } from '../../engine/row-op';
import { WorkspaceError } from '../../engine/workspace-error';
import { isWorkspaceTable } from '../../engine/workspace-tables';

/**
 * Refuses with "invalid_record_identity" unless the table is a workspace
 * table, the key lies in it and an upsert's row keys to it. A row without its
 * identity fields fails in recordKey, with its plain error.
 */
export function assertOp(table: string, operation: RowOp): void {
  const { key } = operation;
  if (!isWorkspaceTable(table) || typeof key !== 'string' || !key.startsWith(`${table}/`)) {
    throw new WorkspaceError('invalid_record_identity');
  }
  if (operation.type === 'upsert' && recordKey(table, operation.doc) !== key) {
    throw new WorkspaceError('invalid_record_identity');
  }
}
