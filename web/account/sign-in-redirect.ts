// Sending the user to the service's pages, and coming back from them.

import { AUTH_URL, siteUrl, withOrigin } from '../sync';

/** "1" in this window's session storage while a redirect to the sign-in page is under way. */
export const REDIRECTING_KEY = 'halvane.auth.redirecting';
const SIGNED_IN_HASH = '#signed-in';

export function signInPageUrl(): string {
  return withOrigin(`${AUTH_URL}/sign-in`);
}

export function downloadPageUrl(): string {
  return siteUrl('/get');
}

/** Drops the "#signed-in" fragment the sign-in page comes back with; true when it was there. */
export function consumeSignedInHash(): boolean {
  if (window.location.hash !== SIGNED_IN_HASH) return false;
  const { pathname, search } = window.location;
  window.history.replaceState(window.history.state, '', pathname + search);
  return true;
}

/**
 * True when this window may start a redirect (and marks it under way); false
 * when one is under way already. Without session storage nothing can be
 * marked, so every redirect may go.
 */
export function beginSignInRedirect(): boolean {
  try {
    const storage = window.sessionStorage;
    if (storage.getItem(REDIRECTING_KEY) !== null) return false;
    storage.setItem(REDIRECTING_KEY, '1');
    return true;
  } catch {
    return true;
  }
}

export function clearRedirectingFlag(): void {
  try {
    window.sessionStorage.removeItem(REDIRECTING_KEY);
  } catch {
    // Nothing was marked.
  }
}
