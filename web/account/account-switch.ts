// Taking over a sign-in and signing out, inside the exclusive section
// (account-session-section.ts). Both raise the credential generation before
// the credential store changes, so work for the old account stops first, and
// both keep the device signed out (the signed-out flag and the signing-out
// state) until an adoption has stored the whole new session: a failure half
// way never leaves a mix of two accounts in use.

import { resetLocalOnlyCollector } from '../settings';
import { assertCanSwitchWorkspace, updateWorkspaceCatalog } from '../sync';
import { runAccountSessionExclusive } from './account-session-section';
import { credentialStore } from './active-credential-store';
import { announceAccountChanged } from './auth-events';
import { tracedWrite, writeOrFail } from './background-write';
import { requestServerSignOut } from './browser-session';
import { bumpCredentialGeneration, setSigningOut } from './credential-generation';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { cancelDesktopSessionRenewal, endDesktopSession, renewDesktopSession } from './device-session';
import { requestPasswordSignIn, type SignedInResult } from './password-sign-in';
import { runSessionEndHooks } from './session-end-hooks';
import { endSignOutHold, holdSignOutScreen, refusalText } from './sign-out-hold';
import { clearSignedOutFlag, isSignedOutFlag, setSignedOutFlag } from './signed-out-flag';
import { currentAccountId, readPendingSignIn } from './stored-session';

export const OTHER_ACCOUNT_SHOWN =
  'Sign in to the account shown here. To use another account, sign out first. Your local workspaces will stay on this device.';
export const SIGNED_IN_AS_OTHER_ACCOUNT =
  'Sign out of the current account before using another account. All local workspaces will stay on this device.';
export const PREVIOUS_SESSION_NOT_STOPPED = 'This device could not stop the previous session. Please retry sign-in.';
export const NEW_SESSION_NOT_SAVED = 'This device could not save the new session. Sync remains stopped; please retry sign-in.';
export const SESSION_END_NOT_SAVED = 'This device could not save session end. Retry sign-out before closing the app.';

/** A finished sign-in to take over: a password sign-in's result or a pending one. */
export type AdoptableSignIn = Pick<SignedInResult, 'token' | 'profile'> & { deviceSessionFamilyId?: string | null };

/** Takes over a finished sign-in inside the exclusive section. */
export function adoptSignedInSession(result: AdoptableSignIn): Promise<void> {
  return runAccountSessionExclusive(() => adoptSignIn(result));
}

/**
 * Signs in with e-mail and password and takes the result over, in one
 * section. With a shown account id, a sign-in to any other account is
 * refused and nothing changes. No pending sign-in is stored on this path.
 * Aborting the signal before the adoption ends the attempt with nothing changed.
 */
export function signInToShownAccount(email: string, password: string, shownAccountId?: string | null, signal?: AbortSignal): Promise<void> {
  return runAccountSessionExclusive(async () => {
    // Every request of the attempt is bounded and a cancel ends it, so the section is always given back.
    const result = await requestPasswordSignIn(email, password, { signal });
    signal?.throwIfAborted();
    if (typeof shownAccountId === 'string' && shownAccountId !== '' && result.profile.id !== shownAccountId) throw new Error(OTHER_ACCOUNT_SHOWN);
    // Within the section already: asking for it again would wait forever.
    await adoptSignIn(result);
  });
}

/** Signs the device out inside the exclusive section. */
export function signOutAccount(): Promise<void> {
  return runAccountSessionExclusive(async () => {
    // A refusal (an open dialog holding a draft, unsaved edits) changes nothing.
    await assertCanSwitchWorkspace();
    await endSession(true);
  });
}

/**
 * Signs out a session the service has already ended (this device signed out
 * from the device page, the account deleted). Its credential is dead, so it
 * is cleared as at any sign-out whatever the switch guards say; a refusal
 * only holds the screen: the open workspace stays, with what is unsaved in
 * it, and the entry screen waits until the guards agree (sign-out-hold.ts).
 */
export function signOutEndedSession(): Promise<void> {
  return runAccountSessionExclusive(async () => {
    // Asked first, as at any sign-out: an editor that can still save does so while its account is signed in.
    const refusal = await assertCanSwitchWorkspace().then(
      () => null,
      (error: unknown) => refusalText(error),
    );
    // Before the clearing announces it: the entry gate must find the screen held.
    if (refusal !== null) holdSignOutScreen(refusal);
    await endSession(refusal === null);
  });
}

async function refuseOtherAccount(result: AdoptableSignIn): Promise<void> {
  const pending = readPendingSignIn();
  if (pending !== null && pending.token === result.token && pending.profile.id === result.profile.id) {
    // This very sign-in cannot be taken over, so it must not stay pending; its
    // removal failing is traced and does not change what the user is told.
    await tracedWrite(credentialStore().remove(AUTH_PENDING_KEY), AUTH_PENDING_KEY).catch(() => {});
  }
  throw new Error(SIGNED_IN_AS_OTHER_ACCOUNT);
}

async function adoptSignIn(result: AdoptableSignIn): Promise<void> {
  const store = credentialStore();
  if (!isSignedOutFlag() && store.get(AUTH_TOKEN_KEY) !== null && currentAccountId() !== result.profile.id) {
    return refuseOtherAccount(result);
  }
  // A screen held after an ended session stays open: the new sign-in takes it over.
  endSignOutHold();
  setSigningOut(true);
  bumpCredentialGeneration();
  try {
    setSignedOutFlag();
    if (!isSignedOutFlag()) throw new Error(PREVIOUS_SESSION_NOT_STOPPED);
    const write = (pending: Promise<void>, key: string) => writeOrFail(pending, key, NEW_SESSION_NOT_SAVED);
    await cancelDesktopSessionRenewal();
    await write(store.remove(NATIVE_SESSION_KEY), NATIVE_SESSION_KEY);
    await write(store.set(AUTH_PROFILE_KEY, JSON.stringify(result.profile)), AUTH_PROFILE_KEY);
    const familyId = result.deviceSessionFamilyId;
    await write(
      typeof familyId === 'string' && familyId !== '' ? store.set(DEVICE_SESSION_FAMILY_KEY, familyId) : store.remove(DEVICE_SESSION_FAMILY_KEY),
      DEVICE_SESSION_FAMILY_KEY,
    );
    await write(store.set(AUTH_TOKEN_KEY, result.token), AUTH_TOKEN_KEY);
    await write(store.remove(AUTH_PENDING_KEY), AUTH_PENDING_KEY);
    clearSignedOutFlag();
    if (isSignedOutFlag()) throw new Error(NEW_SESSION_NOT_SAVED);
    setSigningOut(false);
  } finally {
    // Also after a failure, when the signing-out state stays set: nothing hands out a credential until an adoption succeeds.
    announceAccountChanged();
  }
  await resetLocalOnlyCollector();
  // The device session for the new token.
  await renewDesktopSession();
}

// Every sign-out's one clearing: the work for the account stops (the raise,
// the session-end hooks), then its credential goes. Leaving the workspace
// (the catalog's active one set to none, which the entry gate follows) is
// skipped while the screen is held.
async function endSession(leaveWorkspace: boolean): Promise<void> {
  // Before the flag: a renewal still running could otherwise publish its token after the removals below.
  await cancelDesktopSessionRenewal();
  setSigningOut(true);
  bumpCredentialGeneration();
  setSignedOutFlag();
  if (!isSignedOutFlag()) {
    announceAccountChanged();
    throw new Error(SESSION_END_NOT_SAVED);
  }
  const store = credentialStore();
  const remove = (key: string) => writeOrFail(store.remove(key), key, SESSION_END_NOT_SAVED);
  try {
    await runSessionEndHooks();
    if (leaveWorkspace) await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: null }));
    await requestServerSignOut();
    await remove(AUTH_TOKEN_KEY);
    await remove(AUTH_PROFILE_KEY);
    await remove(AUTH_PENDING_KEY);
    await remove(DEVICE_SESSION_FAMILY_KEY);
    // With the flag set the renewer has no account and the token is gone: it
    // revokes the device session with the record's refresh token, or sends nothing.
    await endDesktopSession().catch((cause: unknown) => {
      throw new Error(SESSION_END_NOT_SAVED, { cause });
    });
    await resetLocalOnlyCollector();
  } finally {
    // The signing-out state and the flag stay: the device is signed out, even when a step failed.
    announceAccountChanged();
  }
}
