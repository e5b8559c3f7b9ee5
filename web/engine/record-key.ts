import { joinIdentity } from './workspace-tables';

export type WorkspaceRow = Record<string, unknown>;

/**
 * The key a row is stored and compared under: "table/id", or for a join table
 * "table/first/second" from its two identity fields.
 */
export function recordKey(table: string, row: WorkspaceRow): string {
  const fields = joinIdentity(table) ?? (['id'] as const);
  const parts = fields.map((field) => {
    const value = row[field];
    if (typeof value !== 'string' || value === '') throw new Error('Invalid workspace record identity');
    return value;
  });
  return [table, ...parts].join('/');
}
