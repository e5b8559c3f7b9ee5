// The workspace as it will be once every queued edit has reached the service:
// the canonical rows with the outbox patches laid over them in seq order.
// Pure: callers hand in what they read, so a write, a hydration and a partial
// refresh all see the same rules.

import type { RowsByTable } from '../../engine/engine-storage';
import type { WorkspaceRow } from '../../engine/record-key';
import { isWorkspaceTable, SYNCED_TABLES } from '../../engine/workspace-tables';
import type { OutboxEntry } from '../outbox/outbox-entry';
import { isDeletedRevision } from './revision-record';
import type { WorkspaceBucket, WorkspaceEntry, WorkspaceReadResult } from '../backend/workspace-backend';

/** One bucket of a read as a map from key to value, in the read's key order. */
export function bucketMap(read: WorkspaceReadResult, bucket: WorkspaceBucket): Map<string, unknown> {
  return new Map((read.buckets[bucket] ?? []).map((stored) => [stored.key, stored.value]));
}

/**
 * The projected rows by record key: first the records (in the order given),
 * then the rows patches added. With `include`, only the keys it accepts are
 * projected; a key's projection depends on that key alone, so this is the
 * whole projection restricted to them.
 *
 * An upsert over a row the service deleted is not shown unless it, or an
 * earlier patch of the key, restores it; an upsert of an absent row is shown
 * only when it creates or restores the row, or when an earlier queued patch
 * deleted it (a tag taken off and put back while offline: both edits reach
 * the service, so the row is there once they have).
 */
export function projectRows(
  records: ReadonlyMap<string, unknown>,
  revisions: ReadonlyMap<string, unknown>,
  entries: readonly OutboxEntry[],
  include?: (key: string) => boolean,
): Map<string, WorkspaceRow> {
  const rows = new Map<string, WorkspaceRow>();
  for (const [key, row] of records) {
    if (include === undefined || include(key)) rows.set(key, row as WorkspaceRow);
  }
  const restored = new Set<string>();
  const deletedInQueue = new Set<string>();
  for (const entry of entries) {
    for (const patch of entry.patches) {
      const { key } = patch;
      if (include !== undefined && !include(key)) continue;
      if (patch.type === 'delete') {
        rows.delete(key);
        deletedInQueue.add(key);
        continue;
      }
      if (isDeletedRevision(revisions.get(key)) && !patch.restore && !restored.has(key)) continue;
      if (patch.restore) restored.add(key);
      const present = rows.get(key);
      if (present === undefined && !patch.create && !patch.restore && !deletedInQueue.has(key)) continue;
      rows.set(key, { ...present, ...patch.fields });
    }
  }
  return rows;
}

/** The whole projection, grouped by table, and which keys it shows. */
export interface TableProjection {
  rows: RowsByTable;
  /** Whether the projection shows a row under the key. */
  shows(key: string): boolean;
}

/**
 * The whole projection grouped by table, as rowsByTable(projectRows(…))
 * would give it, without a second map of every record: only the keys some
 * patch touches are projected apart; every other record is taken as it is,
 * in the read's order.
 */
export function projectTables(
  recordList: readonly WorkspaceEntry[],
  records: ReadonlyMap<string, unknown>,
  revisions: ReadonlyMap<string, unknown>,
  entries: readonly OutboxEntry[],
): TableProjection {
  const touched = new Set<string>();
  const deletedInQueue = new Set<string>();
  for (const entry of entries) {
    for (const patch of entry.patches) {
      touched.add(patch.key);
      if (patch.type === 'delete') deletedInQueue.add(patch.key);
    }
  }
  const overlaid = projectRows(records, revisions, entries, (key) => touched.has(key));
  const grouped: RowsByTable = {};
  for (const table of SYNCED_TABLES) grouped[table] = [];
  // Records come in key order, so a table's rows come together.
  let prefix = '';
  let list: WorkspaceRow[] | undefined;
  const add = (key: string, row: WorkspaceRow) => {
    if (prefix === '' || !key.startsWith(prefix)) {
      const table = tableOfKey(key);
      prefix = table === null ? '' : `${table}/`;
      list = table !== null && isWorkspaceTable(table) ? grouped[table] : undefined;
    }
    list?.push(row);
  };
  for (const { key, value } of recordList) {
    if (!touched.has(key)) add(key, value as WorkspaceRow);
    // A record no queued edit deleted keeps its place; one deleted (and
    // perhaps made again) goes with the rows patches added, as it does in
    // projectRows.
    else if (!deletedInQueue.has(key)) add(key, overlaid.get(key)!);
  }
  for (const [key, row] of overlaid) {
    if (!records.has(key) || deletedInQueue.has(key)) add(key, row);
  }
  return { rows: grouped, shows: (key) => (touched.has(key) ? overlaid.has(key) : records.has(key)) };
}

/**
 * Projected rows grouped by workspace table: every table, in the table
 * order, each with its rows in projection order. Keys of tables this build
 * does not know are left out.
 */
export function rowsByTable(rows: ReadonlyMap<string, WorkspaceRow>): RowsByTable {
  const grouped: RowsByTable = {};
  for (const table of SYNCED_TABLES) grouped[table] = [];
  for (const [key, row] of rows) {
    const table = tableOfKey(key);
    if (table !== null && isWorkspaceTable(table)) grouped[table]!.push(row);
  }
  return grouped;
}

/** The table part of a record key, or null for a key without one. */
export function tableOfKey(key: string): string | null {
  const slash = key.indexOf('/');
  return slash <= 0 ? null : key.slice(0, slash);
}

/** The keys (of those given, else of every revision) the service deleted that the projection does not show. */
export function deletedKeys(
  revisions: ReadonlyMap<string, unknown>,
  rows: ReadonlyMap<string, WorkspaceRow> | Pick<TableProjection, 'shows'>,
  keys: Iterable<string> = revisions.keys(),
): string[] {
  const shows = rows instanceof Map ? (key: string) => rows.has(key) : (rows as Pick<TableProjection, 'shows'>).shows;
  const deleted: string[] = [];
  for (const key of keys) {
    if (isDeletedRevision(revisions.get(key)) && !shows(key)) deleted.push(key);
  }
  return deleted;
}
