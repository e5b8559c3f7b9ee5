// Whether the page may reload now (a relaunch, the reload after a part of
// the interface failed to load): nothing that is open may lose a draft, and
// the open workspace must have all of this window's edits in its storage.

import { activeWorkspaceRecord, assertCanLeaveWorkspace } from '../sync';
import { showToast } from './toast';

export const UPDATE_HELD_EVENT = 'kest:vault-update-held';
export const UPDATE_HELD = 'Update held: finish the open editor or save its changes, then try again. Your draft is kept.';

// A catalog that cannot be read has no active workspace to protect.
function activeQuietly() {
  try {
    return activeWorkspaceRecord();
  } catch {
    return null;
  }
}

/** True when the page may reload; otherwise, unless silent, says why it was held and answers false. */
export async function prepareReload({ silent = false }: { silent?: boolean } = {}): Promise<boolean> {
  try {
    const active = activeQuietly();
    const copy = active !== null && active.record.vault != null ? active : null;
    await assertCanLeaveWorkspace(copy?.id ?? null);
    if (copy !== null && copy.record.initialization?.state !== 'ready') throw new Error('The workspace is still being set up.');
    return true;
  } catch {
    if (!silent) {
      showToast(UPDATE_HELD);
      window.dispatchEvent(new Event(UPDATE_HELD_EVENT));
    }
    return false;
  }
}
