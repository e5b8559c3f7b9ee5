// Deleting an indexed database of a workspace as part of removing its local
// data. A deletion waits for every open connection to close; one that does
// not (another window still using the workspace) would leave the removal
// hanging, so it is answered as blocked and the caller retries later.

import { traceFailure } from '../lib/boot-trace';
import { WorkspaceError } from './workspace-error';

/** How long a deletion may take before it counts as blocked. */
export const INDEXED_DATABASE_DELETE_TIMEOUT_MS = 2_000;

const BLOCKED_DETAIL = 'Close other windows using this workspace and retry removal.';

const blocked = () => new WorkspaceError('workspace_removal_blocked', BLOCKED_DETAIL);

/**
 * Resolves once the database is gone (also when there was none). Fails with
 * "workspace_removal_blocked" when an open connection blocks the deletion
 * (after calling onBlocked) or it has not finished in time, and with the
 * platform's error, else "workspace_removal_failed", when it fails. Settles
 * once: whatever the request reports after that is ignored.
 */
export function deleteIndexedDatabase(name: string, onBlocked?: () => void, factory?: IDBFactory): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = (factory ?? globalThis.indexedDB).deleteDatabase(name);
    } catch {
      // No indexed databases at all, or none for this page.
      reject(new WorkspaceError('workspace_removal_failed'));
      return;
    }
    let settled = false;
    const settle = (finish: () => void) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      finish();
    };
    const timer = setTimeout(() => settle(() => reject(blocked())), INDEXED_DATABASE_DELETE_TIMEOUT_MS);
    request.onsuccess = () => settle(resolve);
    request.onerror = () => settle(() => reject(request.error ?? new WorkspaceError('workspace_removal_failed')));
    request.onblocked = () =>
      settle(() => {
        try {
          onBlocked?.();
        } catch (error) {
          // The caller's notice failed; the removal is reported as blocked all the same.
          traceFailure('storage:onBlockedFailed', error);
        }
        reject(blocked());
      });
  });
}
