/**
 * A refusal of the workspace store or of work done for an account. The reason
 * is a machine text (snake_case) that callers branch on; nothing here is shown
 * to the user as is.
 */
export class WorkspaceError extends Error {
  readonly reason: string;
  readonly detail: unknown;

  constructor(reason: string, detail?: unknown) {
    super(reason);
    this.name = 'WorkspaceError';
    this.reason = reason;
    this.detail = detail;
  }
}
