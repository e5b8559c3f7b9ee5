// What the credential store says about the signed-in account: the access
// token, the profile and a pending sign-in, and the readers that derive from
// them the token that may be used, the account id and the session family.
// Every reader reads the store afresh, so a change by any writer is seen at
// once. The writers are in account-session.ts; the device session reads its
// account through these readers, which is why they stand apart from them.

import { credentialStore } from './active-credential-store';
import { accountIdFromToken, tokenExpiresAt } from './auth-token';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { legacySessionPending } from './legacy-session';
import { isSignedOutFlag } from './signed-out-flag';
import { DEVICE_SESSION_ORIGIN, type DeviceSessionRecord, isDeviceSessionRefused, readDeviceSession } from './device-session-record';

/** A token counts as expired this long before its `exp`, so no request leaves with one about to lapse. */
export const TOKEN_EXPIRY_MARGIN_MS = 30_000;

export type AwaitingAttachFrom = 'desktop' | 'mobile' | 'web';

export interface AuthProfile {
  id: string;
  email: string;
  platformRole?: string | null;
  awaitingAttachFrom?: AwaitingAttachFrom | null;
  /** Fields the account page merged in (such as `name`) stay in the profile. */
  [field: string]: unknown;
}

export interface PendingSignIn {
  token: string;
  profile: AuthProfile;
  /** Absent for sign-ins by link. */
  deviceSessionFamilyId?: string | null;
}

export interface AuthSession {
  token: string;
  profile: AuthProfile;
  deviceSessionFamilyId?: string | null;
}

const ATTACH_SOURCES: readonly string[] = ['desktop', 'mobile', 'web'];

/** The value when it is one of the three clients an account can wait to be attached from, else null. */
export function awaitingAttachFromValue(value: unknown): AwaitingAttachFrom | null {
  return typeof value === 'string' && ATTACH_SOURCES.includes(value) ? (value as AwaitingAttachFrom) : null;
}

function parseObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** The device session record in the store in use. */
export function storedDeviceSession(): DeviceSessionRecord | null {
  return readDeviceSession(credentialStore().get(NATIVE_SESSION_KEY));
}

/** Whether the stored record refuses the token for this build's service. */
export function desktopSessionRefused(token: string | null): boolean {
  return isDeviceSessionRefused(storedDeviceSession(), DEVICE_SESSION_ORIGIN, token);
}

/** The stored profile, or null when absent or not a JSON object. */
export function readAuthProfile(): AuthProfile | null {
  return parseObject(credentialStore().get(AUTH_PROFILE_KEY)) as AuthProfile | null;
}

/** The pending sign-in when it is valid: a token and a profile with a text id and e-mail. */
export function readPendingSignIn(): PendingSignIn | null {
  const pending = parseObject(credentialStore().get(AUTH_PENDING_KEY));
  const profile = pending?.profile as Record<string, unknown> | undefined;
  const valid =
    typeof pending?.token === 'string' &&
    pending.token !== '' &&
    typeof profile === 'object' &&
    profile !== null &&
    typeof profile.id === 'string' &&
    typeof profile.email === 'string';
  return valid ? (pending as unknown as PendingSignIn) : null;
}

/** A valid pending sign-in for another token than the stored one: a sign-in not yet taken over. */
export function hasForeignPendingSignIn(): boolean {
  const pending = readPendingSignIn();
  return pending !== null && pending.token !== credentialStore().get(AUTH_TOKEN_KEY);
}

/**
 * The token to present: the device session's newer token when its record is
 * this profile's, else the stored token. Null without a stored token, even
 * when a record exists.
 */
export function storedAccessToken(): string | null {
  const token = credentialStore().get(AUTH_TOKEN_KEY);
  if (token === null) return null;
  const record = storedDeviceSession();
  const profileId = readAuthProfile()?.id;
  return record !== null && typeof profileId === 'string' && record.accountId === profileId ? record.accessToken : token;
}

/**
 * The token that may be used now, or null: the checks run in this order. A
 * legacy session not yet retired (the migration marker) gives none: its token
 * was kept in the clear, so no request carries it until the service has ended it.
 */
export function currentAccessToken(): string | null {
  if (hasForeignPendingSignIn() || legacySessionPending(credentialStore())) return null;
  const token = storedAccessToken();
  if (token === null) return null;
  if (desktopSessionRefused(token)) return null;
  // A token without a readable `exp` is usable: only the service can say otherwise.
  const expiresAt = tokenExpiresAt(token);
  if (expiresAt !== null && !(expiresAt - TOKEN_EXPIRY_MARGIN_MS > Date.now())) return null;
  return token;
}

export async function getAccessToken(): Promise<string | null> {
  return currentAccessToken();
}

/** The profile's id, else the account in the stored token's `sub`, else null. */
export function currentAccountId(): string | null {
  const profileId = readAuthProfile()?.id;
  if (typeof profileId === 'string') return profileId;
  const token = credentialStore().get(AUTH_TOKEN_KEY);
  return token === null ? null : accountIdFromToken(token);
}

/** The family id of the session the presented token belongs to. */
export function currentDeviceSessionFamilyId(): string | null {
  const record = storedDeviceSession();
  if (
    record !== null &&
    typeof record.deviceSessionFamilyId === 'string' &&
    record.accountId === readAuthProfile()?.id &&
    record.accessToken === storedAccessToken()
  ) {
    return record.deviceSessionFamilyId;
  }
  return credentialStore().get(DEVICE_SESSION_FAMILY_KEY);
}

/**
 * The signed-in account's id: an access token is stored and the device is
 * not signed out (the signed-out flag); otherwise null.
 */
export function signedInAccountId(): string | null {
  if (isSignedOutFlag() || storedAccessToken() === null) return null;
  return currentAccountId();
}
