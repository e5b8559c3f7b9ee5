// The exclusive section in which a sign-in is taken over or the account
// signed out: one at a time in this window (chained, a failed one included),
// and across the windows of the profile through a Web Lock, where the
// platform has them.

import { inWindowLock, webLocks } from '../lib/web-locks';

export const ACCOUNT_SESSION_LOCK = 'kest:vault:account-session';

/**
 * Runs the task after this window's previous section, under the exclusive
 * lock (waited for, never skipped); answers the task's own result or error.
 * A task must not ask for the section again: it would wait for itself.
 */
export function runAccountSessionExclusive<T>(task: () => Promise<T>): Promise<T> {
  return inWindowLock(ACCOUNT_SESSION_LOCK, () => {
    const locks = webLocks();
    return locks === null ? task() : locks.request(ACCOUNT_SESSION_LOCK, { mode: 'exclusive' }, () => task());
  });
}
