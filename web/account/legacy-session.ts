// Retirement of a session inherited from the legacy credentials file. The host
// moved the file's keys into the keyring and set the migration marker; the
// tokens that came with them were kept in the clear on disk, so they are
// revoked at the service and removed before this device uses any session.
// While the marker is set no device session is made (device-session.ts).

import type { ServiceFetch } from '../sync';
import { tracedWrite } from './background-write';
import type { CredentialStore } from './credential-store';
import { discardBody } from './discard-body';
import { AUTH_PENDING_KEY, AUTH_TOKEN_KEY, CREDENTIAL_MIGRATION_KEY, DEVICE_SESSION_FAMILY_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { DEVICE_SESSION_ORIGIN, hasRefreshToken, readDeviceSession } from './device-session-record';
import { REVOKE_PATH, REVOKE_SOURCE_PATH } from './device-session-renewer';

export type { ServiceFetch } from '../sync';

/** Removed in this order once the service has ended the session; the profile stays. */
const RETIRED_KEYS = [AUTH_TOKEN_KEY, NATIVE_SESSION_KEY, AUTH_PENDING_KEY, DEVICE_SESSION_FAMILY_KEY] as const;

// What the service answers for a token it no longer knows: nothing is left to end.
const UNAUTHORIZED = 401;

/** Whether the marker asks for a legacy session to be retired. */
export function legacySessionPending(store: CredentialStore): boolean {
  const marker = store.get(CREDENTIAL_MIGRATION_KEY);
  return marker !== null && marker !== '';
}

function ended(response: Response): boolean {
  discardBody(response);
  return response.ok || response.status === UNAUTHORIZED;
}

/** True when the legacy session is retired or none needs retiring; false when a later run must try again. */
export async function retireLegacySession(store: CredentialStore, fetch: ServiceFetch): Promise<boolean> {
  if (!legacySessionPending(store)) return true;
  try {
    const record = readDeviceSession(store.get(NATIVE_SESSION_KEY));
    const token = store.get(AUTH_TOKEN_KEY);
    // A refresh token goes only to the service that issued it; another
    // origin's session is not this service's to end.
    if (hasRefreshToken(record) && record.origin === DEVICE_SESSION_ORIGIN) {
      const revoked = await fetch(REVOKE_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ refreshToken: record.refreshToken }),
      });
      if (!ended(revoked)) return false;
    }
    if (token !== null && token !== '') {
      const revoked = await fetch(REVOKE_SOURCE_PATH, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
      if (!ended(revoked)) return false;
    }
    for (const key of RETIRED_KEYS) await tracedWrite(store.remove(key), key);
    // Last: until every key is gone, the next start retires again.
    await tracedWrite(store.remove(CREDENTIAL_MIGRATION_KEY), CREDENTIAL_MIGRATION_KEY);
    return true;
  } catch {
    return false;
  }
}
