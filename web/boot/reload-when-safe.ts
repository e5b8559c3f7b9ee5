// The page reloads only through prepareReload: an open dialog, an editor's
// unsaved text or an edit still on its way to storage holds it. Every reload
// the interface makes by itself goes through here.

import { redeemSignInLink } from '../account';
import { prepareReload } from '../frame';

/** Reloads only when nothing would be lost; answers whether it reloads. */
export async function reloadWhenSafe(): Promise<boolean> {
  if (!(await prepareReload())) return false;
  window.location.reload();
  return true;
}

/**
 * Redeems a sign-in link and reloads for its take-over when that is safe. A
 * held reload loses nothing: the pending sign-in is stored before it, and
 * the next start takes it over.
 */
export function redeemSignInLinkWhenSafe(token: string): ReturnType<typeof redeemSignInLink> {
  return redeemSignInLink(token, { reload: () => void reloadWhenSafe() });
}
