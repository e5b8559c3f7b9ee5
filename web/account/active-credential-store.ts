// Which credential store the interface uses. Start-up loads the host's record
// before anything reads or writes a credential; until then, and for good when
// the host cannot be reached, a store in memory answers.

import { desktopBridge } from '../bridge/desktop-bridge';
import { apiFetchWithTimeout } from '../sync';
import { type CredentialStore, LocalCredentialStore, NativeCredentialStore } from './credential-store';
import { announceAccountChanged } from './auth-events';
import { retireLegacySession } from './legacy-session';

let active: CredentialStore | undefined;
let native: NativeCredentialStore | undefined;

/** Why the host's record was not read at start-up: it is damaged, or the keyring gave no answer. */
export type CredentialLoadProblem = 'unreadable' | 'keyring';

// The host's fixed phrase for a record that is there but is no record.
const RECORD_UNREADABLE = 'The OS credential record cannot be read';

export const CREDENTIALS_UNREADABLE_TEXT =
  'The sign-in stored on this device could not be read, so you are signed out. Sign in again: the unreadable record stays in the system keyring, set aside once you do.';
export const KEYRING_SILENT_TEXT =
  'The system keyring did not answer, so this device could not read your sign-in. Unlock it, then try again. Nothing stored was changed.';

/** What went wrong with the last load of the host's record, or null. */
export function credentialLoadProblem(): CredentialLoadProblem | null {
  const failure = native?.loadFailure ?? null;
  if (failure === null) return null;
  return failure === RECORD_UNREADABLE ? 'unreadable' : 'keyring';
}

let problemTold = false;

/** Whether the record's problem is still to be said in this start (it is said once, wherever the app opens). */
export const credentialProblemUntold = (): boolean => !problemTold && credentialLoadProblem() !== null;

/** The problem was said; called once its notice has shown. */
export function markCredentialProblemTold(): void {
  problemTold = true;
}

/**
 * Loads the host's record anew (the keyring may have been unlocked since),
 * writing nothing, and tells the account's listeners when it could be read.
 * Answers the problem that remains, or null.
 */
export async function loadCredentialsAgain(): Promise<CredentialLoadProblem | null> {
  if (native === undefined) return credentialLoadProblem();
  await native.load();
  const problem = credentialLoadProblem();
  if (problem === null) {
    await retireLegacySession(native, apiFetchWithTimeout());
    announceAccountChanged();
  }
  return problem;
}

/** The store in use: the loaded one, or else one kept in memory for this page. */
export function credentialStore(): CredentialStore {
  active ??= new LocalCredentialStore();
  return active;
}

/**
 * Loads the host's credential record and makes it the store in use, then
 * retires a session left by the legacy credentials file. Rejects only when the
 * host bridge cannot be had; the caller traces that and goes on without it.
 */
export async function loadCredentialStore(): Promise<void> {
  const bridge = await desktopBridge();
  const store = new NativeCredentialStore(bridge.credentials);
  await store.load();
  active = store;
  native = store;
  // The start's own load: what it met is still to be said.
  problemTold = false;
  // Start-up must not wait on the service for long: the 5-second deadline.
  await retireLegacySession(store, apiFetchWithTimeout());
}
