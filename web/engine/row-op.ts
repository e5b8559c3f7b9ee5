// A row change as the engine hands it to storage: one operation on one record
// key, grouped by table.

import type { WorkspaceRow } from './record-key';

export interface RowOp {
  type: 'upsert' | 'delete';
  /** The record key of the row (see recordKey). */
  key: string;
  /** The whole row for an upsert; for a delete at least its id. */
  doc: WorkspaceRow;
}

/** Table name to the operations on that table, in order. */
export type ByTable = Record<string, RowOp[]>;
