// The checks a whole snapshot passes before it replaces the canonical state.
// The flat-v1 form is the one the service sends today and is held to every
// rule; the plain form (no "format") comes from older transfers and is
// checked more loosely. Either way a failure leaves the stored state alone.

import { isObject } from '../../lib/is-object';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import { JOIN_TABLES, SYNCED_TABLES, isWorkspaceTable } from '../../engine/workspace-tables';
import { WorkspaceError } from '../../engine/workspace-error';
import { SYNC_CUTOVER_ID, WRITER_PROTOCOL } from '../network-lease';
import type { WorkspaceBinding } from '../workspace-meta';
import { checkedRevisionKey, isSequence, type SnapshotPayload } from './canonical-shapes';

const FLAT_KEYS: ReadonlySet<string> = new Set(['format', 'protocol', 'cutoverId', 'cursor', 'data', 'revisions']);
const REVISION_KEYS: ReadonlySet<string> = new Set(['deleted', 'key', 'revision', 'table']);

const invalid = (): never => {
  throw new WorkspaceError('invalid_snapshot');
};

/** Exactly the four keys of a revision record (an object's own keys never repeat). */
function hasRevisionKeysOnly(revision: Record<string, unknown>): boolean {
  const keys = Object.keys(revision);
  return keys.length === REVISION_KEYS.size && keys.every((key) => REVISION_KEYS.has(key));
}

const isLive = (row: WorkspaceRow): boolean => row.deleted_at === undefined || row.deleted_at === null;

/** Each row's record key, refusing a row and a key twice through `fail`. */
function rowKeys(data: Record<string, unknown>, rowKey: (table: string, row: unknown) => string | null, fail: () => never): Set<string> {
  const keys = new Set<string>();
  for (const [table, rows] of Object.entries(data)) {
    for (const row of rows as unknown[]) {
      const key = rowKey(table, row);
      if (key === null || keys.has(key)) fail();
      keys.add(key!);
    }
  }
  return keys;
}

/** A flat-v1 snapshot against the copy's binding; fails with "invalid_snapshot" or "wrong_workspace". */
export function checkSnapshotPayload(payload: unknown, binding: WorkspaceBinding): asserts payload is SnapshotPayload {
  if (!isObject(payload)) invalid();
  const value = payload as Record<string, unknown>;
  if (value.format !== 'flat-v1' || value.protocol !== WRITER_PROTOCOL || value.cutoverId !== SYNC_CUTOVER_ID) invalid();
  if (Object.keys(value).some((key) => !FLAT_KEYS.has(key))) invalid();
  const { cursor, data, revisions } = value;
  if (!isObject(cursor) || !isObject(data) || !Array.isArray(revisions)) invalid();
  const scope = cursor as Record<string, unknown>;
  if (scope.id !== binding.id || scope.incarnation !== binding.incarnation) throw new WorkspaceError('wrong_workspace');
  if (!isSequence(scope.seq)) invalid();
  const tables = data as Record<string, unknown>;
  const names = Object.keys(tables);
  if (names.length !== SYNCED_TABLES.length || !names.every(isWorkspaceTable)) invalid();
  if (!names.every((table) => Array.isArray(tables[table]))) invalid();

  const rows = rowKeys(
    tables,
    (table, row) => {
      if (!isObject(row) || !isLive(row)) return null;
      const fields: readonly string[] = JOIN_TABLES[table as keyof typeof JOIN_TABLES] ?? ['id'];
      const parts = fields.map((field) => row[field]);
      if (!parts.every((part) => typeof part === 'string' && part !== '' && !part.includes('/'))) return null;
      return [table, ...parts].join('/');
    },
    invalid,
  );

  const revised = new Set<string>();
  for (const revision of revisions as unknown[]) {
    if (!isObject(revision) || !hasRevisionKeysOnly(revision)) invalid();
    const key = checkedRevisionKey(revision, 1);
    if (key === null || revised.has(key)) invalid();
    if ((revision as Record<string, unknown>).deleted !== !rows.has(key!)) invalid();
    revised.add(key!);
  }
  for (const key of rows) if (!revised.has(key)) invalid();
}

/** A plain snapshot; fails with "invalid_snapshot", "_table", "_row" or "_revision", or the plain identity error. */
export function validateSnapshot(payload: unknown): asserts payload is SnapshotPayload {
  if (!isObject(payload)) invalid();
  const { cursor, data, revisions } = payload as Record<string, unknown>;
  if (!isObject(cursor) || !isSequence(cursor.seq) || !isObject(data) || !Array.isArray(revisions)) invalid();
  const tables = data as Record<string, unknown>;
  for (const [table, rows] of Object.entries(tables)) {
    if (!isWorkspaceTable(table) || !Array.isArray(rows)) throw new WorkspaceError('invalid_snapshot_table');
  }
  const badRow = (): never => {
    throw new WorkspaceError('invalid_snapshot_row');
  };
  const rows = rowKeys(
    tables,
    (table, row) => {
      if (!isObject(row)) return null;
      // A row without its identity fails here with recordKey's own error.
      const key = recordKey(table, row);
      return isLive(row) ? key : null;
    },
    badRow,
  );

  const revised = new Set<string>();
  for (const revision of revisions as unknown[]) {
    const bad = () => new WorkspaceError('invalid_snapshot_revision');
    if (!isObject(revision)) throw bad();
    const { table, key, revision: number, deleted } = revision;
    if (!isWorkspaceTable(table) || typeof key !== 'string' || key === '') throw bad();
    if (!(Number.isSafeInteger(number) && (number as number) >= 0) || typeof deleted !== 'boolean') throw bad();
    const recordKeyText = `${table}/${key}`;
    if (revised.has(recordKeyText) || deleted !== !rows.has(recordKeyText)) throw bad();
    revised.add(recordKeyText);
  }
}
