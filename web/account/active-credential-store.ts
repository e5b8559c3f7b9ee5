// Which credential store the interface uses. Start-up loads the host's record
// before anything reads or writes a credential; until then, and for good when
// the host cannot be reached, a store in memory answers.

import { desktopBridge } from '../bridge/desktop-bridge';
import { apiFetchWithTimeout } from '../sync';
import { type CredentialStore, LocalCredentialStore, NativeCredentialStore } from './credential-store';
import { retireLegacySession } from './legacy-session';

let active: CredentialStore | undefined;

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
  // Start-up must not wait on the service for long: the 5-second deadline.
  await retireLegacySession(store, apiFetchWithTimeout());
}
