// What the workspace session needs of the account subsystem, which sits
// above this folder (it imports web/sync): start-up hands in the account's
// own functions once, before anything asks for the entry decision or opens
// a workspace. Until then nobody counts as signed in and there is nothing to
// adopt, so a page that never installed it opens local workspaces only.

import { WorkspaceError } from '../../engine/workspace-error';

/** A finished sign-in not yet taken over (the shape the account stores). */
export interface PendingAccountSignIn {
  token: string;
  profile: { id: string; email: string; [field: string]: unknown };
  deviceSessionFamilyId?: string | null;
}

export interface SessionAccount {
  /** The signed-in account's id: a token is stored and the device is not signed out; else null. */
  signedInAccountId(): string | null;
  /** A valid pending sign-in for another token than the stored one, or null. */
  foreignPendingSignIn(): PendingAccountSignIn | null;
  /** Takes the sign-in over; rejects with the sentence the user sees. */
  adoptSignIn(result: PendingAccountSignIn): Promise<void>;
  /** Follows other windows' session changes; answers the function that stops it. */
  watchAuthStorage(): () => void;
  /**
   * Starts work for the account (the sync runner's passes): throws
   * WorkspaceError "unauthenticated" without a credential now; the fence's
   * `check` answers the credential of the moment (its bearer token) and
   * throws "unauthenticated" or "account_changed" once it is gone or changed,
   * and its signal aborts at the change.
   */
  fenceAccountWork(accountId: string): AccountWorkFence;
  /** Registers work to finish when the session ends (sign-out, another window's); answers the remover. */
  onSessionEnd(hook: () => Promise<void> | void): () => void;
  /** Tells the service the account no longer waits to be attached from a desktop; never rejects. */
  stopAwaitingAttach(accountId: string): Promise<void>;
}

/** The credential a piece of account work started with, and its fence. */
export interface AccountWorkFence {
  readonly credential: { accountId: string; token: string };
  readonly signal: AbortSignal;
  check(): { accountId: string; token: string };
  release(): void;
}

const signedOut: SessionAccount = {
  signedInAccountId: () => null,
  foreignPendingSignIn: () => null,
  adoptSignIn: async () => {},
  watchAuthStorage: () => () => {},
  fenceAccountWork: () => {
    throw new WorkspaceError('unauthenticated');
  },
  onSessionEnd: () => () => {},
  stopAwaitingAttach: async () => {},
};

let installed: SessionAccount = signedOut;

export function installSessionAccount(account: SessionAccount): void {
  installed = account;
}

export const sessionAccount = (): SessionAccount => installed;
