// A quick-capture submission: a new action with its assignees, made in one
// go. The store hashes the whole object, so a repeated submission (a retry
// after a crash, a double tap) is recognised and applied once.

export interface CaptureSubmission {
  /** The submission id, also the id of the edit it becomes. */
  id: string;
  /** The id of the action it creates. */
  actionId: string;
  title: string;
  deadline: unknown;
  important: unknown;
  weekly: unknown;
  /** People ids to assign, each once. */
  assigneeIds: string[];
  commandIds: unknown;
  /** ISO 8601 text; the time of the edit. */
  createdAt: string;
}
