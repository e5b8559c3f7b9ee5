// E-mail and password sign-in: the verification challenge first
// (password-challenge.ts), then the password, once. The result becomes a
// pending sign-in, which the workspace flow or the account switch takes over.

import { apiFetch, apiFetchWithTimeout, requestWithin, RpcClient, RPC_PATH } from '../sync';
import { credentialStore } from './active-credential-store';
import { tracedWrite, writeOrFail } from './background-write';
import { AUTH_PENDING_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { cancelDesktopSessionRenewal } from './device-session';
import { desktopPasswordChallenge, SIGN_IN_REQUEST_TIMEOUT_MS, type VerificationResult } from './password-challenge';
import { signInErrorText, SignInRefusal, signInRefusalReason } from './sign-in-refusal';
import { readSignedInReply, type SignedInResult } from './sign-in-reply';
import { clearSignedOutFlag } from './signed-out-flag';

export type { SignedInResult } from './sign-in-reply';

export const PASSWORD_SIGN_IN_ACTION = 'sign_in_with_password';
const PROFILE_FIELDS = ['id', 'email', 'platformRole'];
const SESSION_FIELDS = ['token', 'deviceSessionFamilyId'];

const SIGN_IN_NOT_SAVED = 'This device could not save the sign-in. Please sign in again.';

export interface PasswordSignInDeps {
  /** The verification; the desktop's by default. */
  challenge?: (email: string, signal?: AbortSignal) => Promise<VerificationResult | undefined>;
  /** Ends the attempt (the user cancelled): whatever runs rejects with an AbortError. */
  signal?: AbortSignal;
}

// What the user is told when the sign-in request got no answer in time.
const SIGN_IN_TIMED_OUT = signInErrorText('network_error');

/**
 * Signs in with the service: the challenge, then `sign_in_with_password`
 * with the verified attempt's fields. A refusal throws a `SignInRefusal`;
 * nothing is stored here.
 */
export async function requestPasswordSignIn(email: string, password: string, deps: PasswordSignInDeps = {}): Promise<SignedInResult> {
  const { signal } = deps;
  const verification = await (deps.challenge ?? desktopPasswordChallenge)(email, signal);
  const reply = await requestWithin(apiFetch, SIGN_IN_REQUEST_TIMEOUT_MS, signal, SIGN_IN_TIMED_OUT, (fetch) =>
    new RpcClient(RPC_PATH, fetch).run({
      action: PASSWORD_SIGN_IN_ACTION,
      input: { email, password, ...verification },
      fields: PROFILE_FIELDS,
      metadataFields: SESSION_FIELDS,
    }),
  );
  if (reply.success !== true) throw new SignInRefusal(signInRefusalReason(reply.errors?.[0]));
  return readSignedInReply(reply);
}

/** Signs in and keeps the result as the pending sign-in. */
export async function passwordSignIn(email: string, password: string, deps: PasswordSignInDeps = {}): Promise<SignedInResult> {
  const result = await requestPasswordSignIn(email, password, deps);
  await storePendingSignIn(result);
  return result;
}

/**
 * Keeps a finished sign-in until it is taken over. The running renewal is
 * fenced first and the device session of the previous token removed, so no
 * renewal brings it back; the signed-out flag goes last, once the sign-in is
 * stored.
 */
export async function storePendingSignIn(result: SignedInResult): Promise<void> {
  const store = credentialStore();
  await cancelDesktopSessionRenewal();
  await writeOrFail(store.remove(NATIVE_SESSION_KEY), NATIVE_SESSION_KEY, SIGN_IN_NOT_SAVED);
  await writeOrFail(store.set(AUTH_PENDING_KEY, JSON.stringify(result)), AUTH_PENDING_KEY, SIGN_IN_NOT_SAVED);
  clearSignedOutFlag();
}

/** Forgets a pending sign-in, when one is stored. */
export async function clearPendingSignIn(): Promise<void> {
  const store = credentialStore();
  if (store.get(AUTH_PENDING_KEY) === null) return;
  await tracedWrite(store.remove(AUTH_PENDING_KEY), AUTH_PENDING_KEY);
}

export const STOP_AWAITING_ATTACH_ACTION = 'stop_awaiting_attach';

/**
 * Tells the service that the account no longer waits to be attached from a
 * desktop: this device has attached a workspace to it. Best effort; any
 * failure is ignored (the service keeps waiting, which shows no more than a hint).
 */
export async function stopAwaitingAttachFromDesktop(token: string, accountId: string): Promise<void> {
  try {
    await new RpcClient(RPC_PATH, apiFetchWithTimeout()).run(
      { action: STOP_AWAITING_ATTACH_ACTION, identity: accountId, input: { from: 'desktop' }, fields: ['id'] },
      { headers: { Authorization: `Bearer ${token}` } },
    );
  } catch {
    // Nothing depends on it.
  }
}
