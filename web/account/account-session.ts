// The signed-in account of this device: the access token, the profile and a
// pending sign-in, all in the credential store (the keyring), never in web
// storage. The readers are in stored-session.ts (re-exported here); the
// writers below announce `kest:auth-changed` and listeners re-read.

import { traceFailure } from '../lib/boot-trace';
import { resetLocalOnlyCollector } from '../settings';
import { credentialStore } from './active-credential-store';
import { AUTH_CHANGED_EVENT, announceAuthChanged } from './auth-events';
import { writeInBackground } from './background-write';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY } from './credential-keys';
import { endDesktopSession, renewDesktopSession } from './device-session';
import { legacySessionPending } from './legacy-session';
import { type AuthProfile, type AuthSession, readPendingSignIn, storedAccessToken } from './stored-session';

export { AUTH_CHANGED_EVENT };
export {
  awaitingAttachFromValue,
  currentAccessToken,
  currentAccountId,
  currentDeviceSessionFamilyId,
  getAccessToken,
  hasForeignPendingSignIn,
  readAuthProfile,
  readPendingSignIn,
  signedInAccountId,
  storedAccessToken,
  TOKEN_EXPIRY_MARGIN_MS,
  type AuthProfile,
  type AuthSession,
  type AwaitingAttachFrom,
  type PendingSignIn,
} from './stored-session';

/** Stores the profile as JSON; the write is not awaited. */
export function writeAuthProfile(profile: AuthProfile): void {
  writeInBackground(credentialStore().set(AUTH_PROFILE_KEY, JSON.stringify(profile)), AUTH_PROFILE_KEY);
}

/**
 * Makes a sign-in the signed-in account: token, profile and family id go to
 * the store (not awaited; the memory copy has them at once), the pending
 * sign-in it came from is removed, the change is announced, and once the
 * analytics identity is reset the device session starts renewing.
 */
export async function storeAuthSession({ token, profile, deviceSessionFamilyId }: AuthSession): Promise<void> {
  const store = credentialStore();
  writeInBackground(store.set(AUTH_TOKEN_KEY, token), AUTH_TOKEN_KEY);
  writeInBackground(store.set(AUTH_PROFILE_KEY, JSON.stringify(profile)), AUTH_PROFILE_KEY);
  if (typeof deviceSessionFamilyId === 'string') {
    writeInBackground(store.set(DEVICE_SESSION_FAMILY_KEY, deviceSessionFamilyId), DEVICE_SESSION_FAMILY_KEY);
  }
  const pending = readPendingSignIn();
  if (pending !== null && pending.token === token && pending.profile.id === profile.id) {
    writeInBackground(store.remove(AUTH_PENDING_KEY), AUTH_PENDING_KEY);
  }
  announceAuthChanged();
  await resetLocalOnlyCollector();
  renewDesktopSession().catch((error: unknown) => traceFailure('account:renewalFailed', error));
}

/**
 * Signs the device's account out locally. The device session starts ending
 * first, with the token it was for, and is awaited last, so the token and
 * profile are gone from the store before anything waits on the service.
 */
export async function clearAuthSession(): Promise<void> {
  const store = credentialStore();
  // A legacy session's token is for its retirement alone.
  const ending = endDesktopSession(legacySessionPending(store) ? null : storedAccessToken());
  // Handled now, awaited (and its failure passed on) at the end.
  ending.catch(() => {});
  writeInBackground(store.remove(AUTH_TOKEN_KEY), AUTH_TOKEN_KEY);
  writeInBackground(store.remove(AUTH_PROFILE_KEY), AUTH_PROFILE_KEY);
  announceAuthChanged();
  await resetLocalOnlyCollector();
  await ending;
}

/** Removes the access token only (not awaited). */
export function clearAccessToken(): void {
  writeInBackground(credentialStore().remove(AUTH_TOKEN_KEY), AUTH_TOKEN_KEY);
}
