// The desktop's way of turning what is stored into a fresh sign-in for the
// workspace flow: a legacy session is retired first, a sign-in not yet taken
// over wins, and otherwise only a renewed device session gives a new token.

import { apiFetch } from '../sync';
import { credentialStore } from './active-credential-store';
import { writeInBackground } from './background-write';
import { AUTH_PENDING_KEY } from './credential-keys';
import { hasRefreshToken } from './device-session-record';
import { renewDesktopSession } from './device-session';
import { legacySessionPending, retireLegacySession } from './legacy-session';
import {
  type AuthProfile,
  currentAccessToken,
  currentDeviceSessionFamilyId,
  desktopSessionRefused,
  hasForeignPendingSignIn,
  readAuthProfile,
  readPendingSignIn,
  storedAccessToken,
  storedDeviceSession,
} from './stored-session';

export type SignInResolution =
  | { result: 'ok'; token: string; profile: AuthProfile; deviceSessionFamilyId: string | null }
  | { result: 'unauthenticated' }
  | { result: 'unavailable' };

const UNAUTHENTICATED = { result: 'unauthenticated' } as const;
const UNAVAILABLE = { result: 'unavailable' } as const;

function removePending(): void {
  writeInBackground(credentialStore().remove(AUTH_PENDING_KEY), AUTH_PENDING_KEY);
}

export async function resolveSignIn(): Promise<SignInResolution> {
  const store = credentialStore();
  if (legacySessionPending(store)) return (await retireLegacySession(store, apiFetch)) ? UNAUTHENTICATED : UNAVAILABLE;

  const pending = readPendingSignIn();
  if (pending !== null && hasForeignPendingSignIn()) {
    return { result: 'ok', token: pending.token, profile: pending.profile, deviceSessionFamilyId: pending.deviceSessionFamilyId ?? null };
  }
  if (store.get(AUTH_PENDING_KEY) !== null) removePending();
  const oldToken = storedAccessToken();

  if (hasRefreshToken(storedDeviceSession())) {
    await renewDesktopSession(true);
    const token = currentAccessToken();
    const profile = readAuthProfile();
    if (token !== null && token !== oldToken && profile !== null) {
      return { result: 'ok', token, profile, deviceSessionFamilyId: currentDeviceSessionFamilyId() };
    }
    return desktopSessionRefused(storedAccessToken()) ? UNAUTHENTICATED : UNAVAILABLE;
  }

  if (desktopSessionRefused(oldToken)) return UNAUTHENTICATED;
  if (currentAccessToken() !== null) {
    // A usable token that cannot be renewed is not a fresh sign-in.
    removePending();
    return UNAUTHENTICATED;
  }
  return storedAccessToken() !== null ? UNAVAILABLE : UNAUTHENTICATED;
}
