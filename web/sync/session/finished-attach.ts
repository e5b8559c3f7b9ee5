// The workspaces whose download this page finished: opening one of them is
// an attach, which the workspace session reports to the account once.

const finished = new Set<string>();

/** Records that the download of the workspace into this device finished. */
export function noteFinishedAttach(workspaceId: string): void {
  finished.add(workspaceId);
}

/** True once for a workspace recorded by noteFinishedAttach. */
export function takeFinishedAttach(workspaceId: string): boolean {
  return finished.delete(workspaceId);
}
