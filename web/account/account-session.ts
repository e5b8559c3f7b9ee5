// The signed-in account of this device: the access token, the profile and a
// pending sign-in, all in the credential store (the keyring), never in web
// storage. Every reader reads the store afresh, so a change by any writer is
// seen at once; writers announce `kest:auth-changed` and listeners re-read.

import { traceFailure } from '../lib/boot-trace';
import { resetLocalOnlyCollector } from '../settings';
import { credentialStore } from './active-credential-store';
import { writeInBackground } from './background-write';
import { accountIdFromToken, tokenExpiresAt } from './auth-token';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY } from './credential-keys';
import { desktopSessionRefused, storedDeviceSession } from './device-session-record';
import { endDesktopSession, renewDesktopSession } from './device-session';

export const AUTH_CHANGED_EVENT = 'kest:auth-changed';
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

function announceAuthChanged(): void {
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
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

/** The token that may be used now, or null: the checks run in this order. */
export function currentAccessToken(): string | null {
  if (hasForeignPendingSignIn()) return null;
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
  const ending = endDesktopSession(storedAccessToken());
  // Handled now, awaited (and its failure passed on) at the end.
  ending.catch(() => {});
  const store = credentialStore();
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
