import { joinIdentity } from './workspace-tables';

export type WorkspaceRow = Record<string, unknown>;

/**
 * The key a row is stored and compared under: "table/id", or for a join table
 * "table/first/second" from its two identity fields.
 */
export function recordKey(table: string, row: WorkspaceRow): string {
  return `${table}/${keyWithinTable(row, joinIdentity(table))}`;
}

/**
 * A row's key within its table: its id, or for a join table (`fields`) its
 * two identity fields joined by "/"; the same text recordKey ends with.
 */
export function keyWithinTable(row: WorkspaceRow, fields: readonly [string, string] | undefined): string {
  if (fields === undefined) return identityPart(row.id);
  return `${identityPart(row[fields[0]])}/${identityPart(row[fields[1]])}`;
}

function identityPart(value: unknown): string {
  if (typeof value !== 'string' || value === '') throw new Error('Invalid workspace record identity');
  return value;
}
