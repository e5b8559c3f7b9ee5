// The credential generation: what lets work done for an account stop the
// moment that account is no longer the signed-in one. A counter, raised on
// every adoption, sign-out and relevant change of another window, and the
// token itself make up the generation of an account's credential, so a
// renewed token changes it too. Work takes the credential when it starts and
// compares its generation after every await (`fenceAccountWork`).

import { WorkspaceError } from '../engine/workspace-error';
import { traceFailure } from '../lib/boot-trace';
import { createRegistry } from '../lib/registry';
import { isSignedOutFlag } from './signed-out-flag';
import { currentAccessToken, currentAccountId } from './stored-session';

export interface AccountCredential {
  accountId: string;
  token: string;
  /** The counter, a colon and the token. */
  generation: string;
}

export type AccountSessionListener = () => void;

let counter = 0;
// True from the start of an adoption or sign-out until an adoption completes.
let signingOut = false;
const listeners = createRegistry<AccountSessionListener>();

export function isSigningOut(): boolean {
  return signingOut || isSignedOutFlag();
}

export function setSigningOut(value: boolean): void {
  signingOut = value;
}

/** The credential of the signed-in account when it is `accountId` and nothing is signing out; else null. */
export function accountCredential(accountId: string): AccountCredential | null {
  if (isSigningOut()) return null;
  const token = currentAccessToken();
  if (token === null || currentAccountId() !== accountId) return null;
  return { accountId, token, generation: `${counter}:${token}` };
}

/** Called on every raise of the generation, synchronously; answers the remover. */
export function onAccountSessionChange(listener: AccountSessionListener): () => void {
  return listeners.add(listener);
}

/**
 * Raises the counter, then calls every listener in registration order before
 * anything else can run, so work in flight is aborted before the credential
 * store changes. A listener that throws does not keep the others from hearing.
 */
export function bumpCredentialGeneration(): void {
  counter += 1;
  for (const listener of listeners.items()) {
    try {
      listener();
    } catch (error) {
      traceFailure('account:sessionListenerFailed', error);
    }
  }
}

export interface AccountFence {
  /** The credential the work started with. */
  readonly credential: AccountCredential;
  /** Aborted as soon as the generation is raised. */
  readonly signal: AbortSignal;
  /** Throws unless the account's credential is still the one the work started with; answers the fresh one. */
  check(): AccountCredential;
  /** Stops watching the generation; call it when the work ends. */
  release(): void;
}

function stillCurrent(accountId: string, generation: string | null): AccountCredential {
  const credential = accountCredential(accountId);
  if (credential === null) throw new WorkspaceError('unauthenticated');
  if (generation !== null && credential.generation !== generation) throw new WorkspaceError('account_changed');
  return credential;
}

/**
 * Starts work for an account: throws `WorkspaceError` "unauthenticated"
 * when it has no credential now; afterwards `check` throws "unauthenticated"
 * once the credential is gone and "account_changed" once its generation moved.
 */
export function fenceAccountWork(accountId: string): AccountFence {
  const credential = stillCurrent(accountId, null);
  const controller = new AbortController();
  const release = onAccountSessionChange(() => controller.abort(new WorkspaceError('account_changed')));
  return {
    credential,
    signal: controller.signal,
    check: () => stillCurrent(accountId, credential.generation),
    release,
  };
}
