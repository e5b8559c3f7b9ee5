// The desktop device session: one renewer per window (device-session-renewer.ts)
// over the credential store, for the signed-in account, and the triggers that
// keep it fresh while the window lives.

import { randomUuid } from '../lib/random-uuid';
import { apiFetchWithTimeout } from '../sync';
import { credentialStore } from './active-credential-store';
import { announceAuthChanged, VAULT_ACCOUNT_CHANGED_EVENT } from './auth-events';
import { tracedWrite } from './background-write';
import { AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { reconcileDeviceRegistration } from './device-registration';
import { DEVICE_SESSION_ORIGIN, type DeviceSessionRecord, hasRefreshToken } from './device-session-record';
import { DeviceSessionRenewer, type RenewalAccount } from './device-session-renewer';
import { legacySessionPending } from './legacy-session';
import { isSignedOutFlag } from './signed-out-flag';
import {
  currentAccessToken,
  desktopSessionRefused,
  hasForeignPendingSignIn,
  readAuthProfile,
  storedAccessToken,
  storedDeviceSession,
} from './stored-session';

/** While the window lives the session is looked at this often, hidden or not. */
export const OBSERVE_INTERVAL_MS = 3_600_000;

const sessionFetch = apiFetchWithTimeout();

// No session is made for a sign-in not yet taken over, a legacy session not
// yet retired, or a device signed out.
function desktopAccount(): RenewalAccount | null {
  const store = credentialStore();
  if (hasForeignPendingSignIn() || legacySessionPending(store)) return null;
  if (isSignedOutFlag()) return null;
  const profileId = readAuthProfile()?.id;
  const accessToken = storedAccessToken();
  if (typeof profileId !== 'string' || accessToken === null) return null;
  return { accountId: profileId, accessToken };
}

async function publish(record: DeviceSessionRecord): Promise<void> {
  try {
    if (record.refused === true) return;
    const store = credentialStore();
    if (typeof record.deviceSessionFamilyId === 'string') {
      await tracedWrite(store.set(DEVICE_SESSION_FAMILY_KEY, record.deviceSessionFamilyId), DEVICE_SESSION_FAMILY_KEY);
    }
    await tracedWrite(store.set(AUTH_TOKEN_KEY, record.accessToken), AUTH_TOKEN_KEY);
    void reconcileDeviceRegistration(record.accountId);
  } finally {
    // Also for a refusal: the token in use stopped being usable.
    announceAuthChanged();
    window.dispatchEvent(new Event(VAULT_ACCOUNT_CHANGED_EVENT));
  }
}

function request(path: string, body: unknown, bearerToken?: string): Promise<Response> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (bearerToken !== undefined) headers.Authorization = `Bearer ${bearerToken}`;
  return sessionFetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
}

const renewer = new DeviceSessionRenewer({
  origin: DEVICE_SESSION_ORIGIN,
  storage: {
    get: () => credentialStore().get(NATIVE_SESSION_KEY),
    set: (text) => {
      const store = credentialStore();
      return tracedWrite(text === null ? store.remove(NATIVE_SESSION_KEY) : store.set(NATIVE_SESSION_KEY, text), NATIVE_SESSION_KEY);
    },
  },
  account: desktopAccount,
  publish,
  request,
  uuid: randomUuid,
});

/**
 * Renews the device session when due, or at once when forced; a stored token
 * that is no longer usable forces it. Never rejects.
 */
export function renewDesktopSession(force = false): Promise<void> {
  const unusable = storedAccessToken() !== null && currentAccessToken() === null;
  return renewer.renew(force || unusable);
}

/** Fences the running renewal; answers it, for callers that wait until it is out of the way. */
export function cancelDesktopSessionRenewal(): Promise<void> {
  return renewer.cancel();
}

/** Ends the device session of the token (or of the signed-in account). Rejects only when the record could not be removed. */
export function endDesktopSession(token?: string | null): Promise<void> {
  return renewer.signOut(token);
}

export function canRenewDesktopSession(): boolean {
  return hasRefreshToken(storedDeviceSession()) && !desktopSessionRefused(storedAccessToken());
}

/**
 * Renews when the window gains focus, becomes visible or goes back online
 * (each only while the document is shown) and every hour, hidden or not.
 * Answers the function that stops it.
 */
export function observeDesktopSession(): () => void {
  const whenShown = () => {
    if (!document.hidden) void renewDesktopSession();
  };
  window.addEventListener('focus', whenShown);
  document.addEventListener('visibilitychange', whenShown);
  window.addEventListener('online', whenShown);
  const timer = setInterval(() => void renewDesktopSession(), OBSERVE_INTERVAL_MS);
  return () => {
    window.removeEventListener('focus', whenShown);
    document.removeEventListener('visibilitychange', whenShown);
    window.removeEventListener('online', whenShown);
    clearInterval(timer);
  };
}
