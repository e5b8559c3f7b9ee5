// Which workspaces have quick capture open in this window. Quick capture
// registers its session here while its form is open; steps that must not
// run under an open capture (a recovery snapshot, removing the workspace's
// local data) ask assertCaptureClosed first, so the capture's draft is never
// taken away from under it.

const CAPTURE_OPEN = 'Close capture before taking a recovery snapshot. Its draft has been kept.';

// Workspace id to the number of capture sessions open for it.
const openSessions = new Map<string, number>();

/** Registers an open capture session of the workspace; answers the function that ends it (once). */
export function openCaptureSession(workspaceId: string): () => void {
  openSessions.set(workspaceId, (openSessions.get(workspaceId) ?? 0) + 1);
  let open = true;
  return () => {
    if (!open) return;
    open = false;
    const left = (openSessions.get(workspaceId) ?? 1) - 1;
    if (left > 0) openSessions.set(workspaceId, left);
    else openSessions.delete(workspaceId);
  };
}

/** Fails while a quick-capture session of the workspace is open in this window. */
export function assertCaptureClosed(workspaceId: string): void {
  if (openSessions.has(workspaceId)) throw new Error(CAPTURE_OPEN);
}
