// The draft-checkpoint lock of a workspace: it orders the writes of setup
// drafts against the removal of the workspace's local copy, in this window
// and across windows. Asked only if free: a removal must not wait behind a
// window that keeps writing drafts, and a draft write must not wait behind a
// removal that is about to delete its database.

import { assertCaptureClosed } from '../../engine/capture-sessions';
import { inWindowLock, webLocks } from '../../lib/web-locks';

const NOT_GRANTED = 'Close capture in the other windows before taking a recovery snapshot. All drafts have been kept.';

export function draftCheckpointLockName(workspaceId: string): string {
  return `kest:vault:${encodeURIComponent(workspaceId)}:draft-checkpoint`;
}

/**
 * Runs the task while holding the workspace's lock and answers its result;
 * fails without running it while quick capture of the workspace is open in
 * this window or another window holds the lock.
 */
export async function withDraftCheckpointLock<T>(workspaceId: string, task: () => T | Promise<T>): Promise<T> {
  assertCaptureClosed(workspaceId);
  return holdDraftCheckpointLock(workspaceId, task);
}

/**
 * The lock alone, as the drafts container takes it for its writes. Without
 * named locks, the tasks of one name run one after the other in this window,
 * which is all the order there is to keep then.
 */
export async function holdDraftCheckpointLock<T>(workspaceId: string, task: () => T | Promise<T>): Promise<T> {
  const name = draftCheckpointLockName(workspaceId);
  const locks = webLocks();
  if (locks === null) return inWindowLock(name, task);
  return locks.request(name, { ifAvailable: true }, async (lock) => {
    if (lock === null) throw new Error(NOT_GRANTED);
    return task();
  });
}
