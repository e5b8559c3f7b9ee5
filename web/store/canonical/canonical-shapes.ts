// What the service sends as canonical state: whole snapshots and deltas, and
// the checks of their parts that both share.

import { isObject } from '../../lib/is-object';
import { JOIN_TABLES, isWorkspaceTable } from '../../engine/workspace-tables';
import type { WorkspaceRow } from '../../engine/record-key';
import { WorkspaceError } from '../../engine/workspace-error';
import type { WorkspaceMeta } from '../workspace-meta';
import type { RevisionRecord } from '../projection/revision-record';

export interface CanonicalCursor {
  id: string;
  incarnation: string;
  seq: number;
}

export interface SnapshotPayload {
  format?: 'flat-v1';
  protocol?: number;
  cutoverId?: string;
  cursor: CanonicalCursor;
  data: Record<string, WorkspaceRow[]>;
  revisions: RevisionRecord[];
}

export interface DeltaEvent {
  seq: number;
  table_name: string;
  op: 'upsert' | 'delete';
  key: string;
  payload?: WorkspaceRow;
}

export interface Delta {
  cursor: CanonicalCursor;
  events: DeltaEvent[];
  revisions: RevisionRecord[];
}

export const isSequence = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;

/** How many "/"-parts a row key has within its table. */
export const keyPartCount = (table: string): number => (table in JOIN_TABLES ? 2 : 1);

/** A key within the table: the right number of non-empty "/"-parts. */
export function isTableKey(table: string, key: unknown): key is string {
  if (typeof key !== 'string') return false;
  const parts = key.split('/');
  return parts.length === keyPartCount(table) && parts.every((part) => part !== '');
}

/** Fails with "wrong_workspace" unless the copy is bound to the vault and incarnation of the cursor. */
export function assertScope(meta: WorkspaceMeta, cursor: unknown): void {
  const { binding } = meta;
  if (binding == null || !isObject(cursor) || cursor.id !== binding.id || cursor.incarnation !== binding.incarnation) {
    throw new WorkspaceError('wrong_workspace');
  }
}

/** The record key of a revision, or null when it is not a valid one (revision at least `least`). */
export function checkedRevisionKey(value: unknown, least: number): string | null {
  if (!isObject(value)) return null;
  const { table, key, revision, deleted } = value;
  if (!isWorkspaceTable(table) || !isTableKey(table, key)) return null;
  if (!(Number.isSafeInteger(revision) && (revision as number) >= least) || typeof deleted !== 'boolean') return null;
  return `${table}/${key}`;
}
