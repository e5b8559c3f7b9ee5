// The revision transitions the service reported for applied edits: operation
// `operationId` moved field `field` of one row from `before` to `after`. A
// later edit that expected `before` follows these to the revision the row has
// once its predecessors land, and must wait until they are applied.

export interface CasReference {
  table: string;
  /** The row's key within its table. */
  key: string;
  field: string;
  before: string;
  after: string;
  operationId: string;
  /** The list of that one id. */
  operationIds: string[];
}

/**
 * The key under references/: the table and row key, the field and the
 * revision before. Table, key and revision are URI-component encoded so a ":"
 * in any of them cannot make two transitions share a key.
 */
export function casReferenceKey(table: string, key: string, field: string, before: string): string {
  return `cas:${encodeURIComponent(`${table}/${key}`)}:${field}:${encodeURIComponent(before)}`;
}
