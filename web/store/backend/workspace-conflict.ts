/**
 * A commit refused because another writer moved the workspace counter since
 * the read it was computed from. The change cycle retries it; a caller sees it
 * only once the retries are spent.
 */
export class WorkspaceConflict extends Error {
  constructor(options?: ErrorOptions) {
    super('Workspace changed during transaction', options);
    this.name = 'WorkspaceConflict';
  }
}
