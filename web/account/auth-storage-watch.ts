// What another window of the profile changes in web storage about the
// session: the signed-out flag, or the whole storage cleared. This window
// then stops its account work (the generation) and, when the device is now
// signed out, ends its session as sign-out would here.

import { traceFailure } from '../lib/boot-trace';
import { announceAccountChanged } from './auth-events';
import { bumpCredentialGeneration, setSigningOut } from './credential-generation';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from './credential-keys';
import { runSessionEndHooks } from './session-end-hooks';
import { isSignedOutFlag, SIGNED_OUT_KEY } from './signed-out-flag';

// The token and profile live in the credential store, where no storage event
// reaches; their names are watched all the same, for a store in web storage.
/** The keys whose change in another window means the signed-in session changed. */
export const SESSION_KEYS: readonly string[] = [AUTH_TOKEN_KEY, AUTH_PROFILE_KEY, SIGNED_OUT_KEY];

function onStorage(event: StorageEvent): void {
  // A null key: the other window cleared the storage.
  if (event.key !== null && !SESSION_KEYS.includes(event.key)) return;
  const signingOut = isSignedOutFlag();
  setSigningOut(signingOut);
  bumpCredentialGeneration();
  if (!signingOut) {
    announceAccountChanged();
    return;
  }
  // Announced once the hooks have settled, whichever way.
  void runSessionEndHooks()
    .catch((error: unknown) => traceFailure('account:sessionEndHookFailed', error))
    .finally(announceAccountChanged);
}

/** Starts the watch; answers the function that stops it. */
export function watchAuthStorage(): () => void {
  window.addEventListener('storage', onStorage);
  return () => window.removeEventListener('storage', onStorage);
}
