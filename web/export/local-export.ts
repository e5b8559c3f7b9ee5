// The local export: the version-2 export document built from the rows this
// device holds for one workspace. Every ordering is by code units, so two
// exports of the same rows are the same text on any machine.

import type { WorkspaceRow } from '../engine/record-key';
import { joinIdentity } from '../engine/workspace-tables';
import { compareCodeUnits } from '../lib/code-unit-order';
import { EXPORT_NOT_PREPARED, exportFileName, type ExportResult } from './export-result';
import { EXPORT_TABLES, schema_descriptor } from './schema-descriptor';

/** Anything that answers a table's rows: the engine's storage, or another opened store of the same kind. */
export interface RowSource {
  loadRows(table: string): Promise<WorkspaceRow[]>;
}

/** Bookkeeping of the account and of sync, which a file the user keeps has no use for. */
const DROPPED_FIELDS: ReadonlySet<string> = new Set(['user_id', 'client_updated_at', 'deleted_at', 'deleted_client_at']);
const ID_FIELDS = ['id'] as const;

const keyFieldsOf = (table: string): readonly string[] => joinIdentity(table) ?? ID_FIELDS;

/** The row less the dropped fields, its key fields first, then the rest in code-unit order. */
export function exportedRow(row: WorkspaceRow, keyFields: readonly string[]): WorkspaceRow {
  const out: WorkspaceRow = {};
  for (const field of keyFields) if (Object.hasOwn(row, field)) out[field] = row[field];
  const rest = Object.keys(row)
    .filter((field) => !DROPPED_FIELDS.has(field) && !keyFields.includes(field))
    .sort(compareCodeUnits);
  for (const field of rest) out[field] = row[field];
  return out;
}

// For ordering only. A number as `String` writes it: ids 10 and 9 give "10"
// and "9", and "10" comes first by code units.
const keyPart = (value: unknown): string => (value === undefined || value === null ? '' : String(value));

export const rowKey = (row: WorkspaceRow, keyFields: readonly string[]): string => keyFields.map((field) => keyPart(row[field])).join('/');

/** The table's exported rows in row-key order; equal keys keep the source's order (the sort is stable). */
function exportedTable(table: string, rows: readonly WorkspaceRow[]): WorkspaceRow[] {
  const keyFields = keyFieldsOf(table);
  return rows
    .map((row) => ({ key: rowKey(row, keyFields), row: exportedRow(row, keyFields) }))
    .sort((a, b) => compareCodeUnits(a.key, b.key))
    .map(({ row }) => row);
}

const noteFor = (workspaceId: string): string =>
  `Built from the data on this device for workspace ${workspaceId}. Account details, purchases and archived goals live on the server and are not included.`;

/** Never throws: any failure to read or to serialise answers the one sentence. */
export async function buildLocalExport(source: RowSource, workspaceId: string): Promise<ExportResult> {
  // One moment for both: a file named for one day never says it was made on another.
  const moment = new Date();
  try {
    const data: Record<string, WorkspaceRow[]> = {};
    // One table at a time: the source may be the open workspace's own store.
    for (const table of EXPORT_TABLES) data[table] = exportedTable(table, await source.loadRows(table));
    const document = {
      format: 'halvane-export',
      version: 2,
      schema: schema_descriptor(null),
      exported_at: moment.toISOString(),
      scope: 'local',
      note: noteFor(workspaceId),
      data,
    };
    const blob = new Blob([JSON.stringify(document, null, 2)], { type: 'application/json' });
    return { ok: true, blob, filename: exportFileName(moment) };
  } catch {
    return { ok: false, error: EXPORT_NOT_PREPARED };
  }
}
