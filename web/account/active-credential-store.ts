// Which credential store the interface uses. Start-up loads the host's record
// before anything reads or writes a credential; until then, and for good when
// the host cannot be reached, a store in memory answers.

import { SERVICE_ORIGIN } from '../build-settings';
import { desktopBridge } from '../bridge/desktop-bridge';
import { type CredentialStore, LocalCredentialStore, NativeCredentialStore } from './credential-store';
import { retireLegacySession, type ServiceFetch } from './legacy-session';

/** Start-up must not wait on the service for longer than this. */
const LEGACY_RETIREMENT_TIMEOUT_MS = 5_000;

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
  await retireLegacySession(store, serviceFetchWithTimeout(LEGACY_RETIREMENT_TIMEOUT_MS));
}

function serviceFetchWithTimeout(timeoutMs: number): ServiceFetch {
  return async (path, init = {}) => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      return await fetch(SERVICE_ORIGIN + path, { ...init, signal: controller.signal });
    } finally {
      clearTimeout(timer);
    }
  };
}
