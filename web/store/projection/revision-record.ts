// The service's revision of a row, kept under revisions/<table>/<key> (the same
// text as the row's record key). A row the service has deleted keeps its
// revision with `deleted` set, so a queued edit of it can be told apart from
// an edit of a row the service never had.

export interface RevisionRecord {
  table: string;
  /** The row's key within its table: the id, or for a join table the two ids joined by "/". */
  key: string;
  /** A safe integer of at least 1. */
  revision: number;
  deleted: boolean;
}

/** Whether a stored revision value says the row is deleted. */
export const isDeletedRevision = (value: unknown): boolean =>
  typeof value === 'object' && value !== null && (value as { deleted?: unknown }).deleted === true;
