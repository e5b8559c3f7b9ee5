// Device registration: tells the service which installation the signed-in
// session runs on, so that the account's device list can show and manage it.
// Best effort: the service's call is idempotent, a failed or refused one is
// tried again at the next trigger, and nothing here ever blocks sign-in.

import { detectPlatform } from '../lib/detect-platform';
import { randomHexId } from '../lib/random-hex-id';
import { appVersion } from '../onboarding';
import { RpcClient } from '../sync';
import { credentialStore } from './active-credential-store';
import { writeInBackground } from './background-write';
import { INSTALLATION_HANDLE_KEY } from './credential-keys';
import type { CredentialStore } from './credential-store';
import { currentAccessToken, currentDeviceSessionFamilyId } from './stored-session';

export const REGISTER_DEVICE_ACTION = 'register_device';

export interface RegistrationInput {
  installationHandle: string;
  clientKind: 'desktop';
  osFamily: string;
  appVersion: string;
  sessionFamilyId: string;
}

export interface RegistrationDeps {
  registerDevice?: (input: RegistrationInput) => Promise<unknown>;
}

/** This installation's handle: the stored one, or a new one stored now (not awaited) and kept for good. */
export function ensureInstallationHandle(store: CredentialStore): string {
  const stored = store.get(INSTALLATION_HANDLE_KEY);
  if (stored !== null && stored !== '') return stored;
  const handle = randomHexId();
  writeInBackground(store.set(INSTALLATION_HANDLE_KEY, handle), INSTALLATION_HANDLE_KEY);
  return handle;
}

// The RPC action, with the token that is usable when it is sent.
async function registerDevice(input: RegistrationInput): Promise<unknown> {
  const token = currentAccessToken();
  return new RpcClient().run(
    { action: REGISTER_DEVICE_ACTION, input: { ...input }, fields: ['id'] },
    { headers: token === null ? {} : { Authorization: `Bearer ${token}` } },
  );
}

/**
 * Registers this installation for the session of `accountId`, which only
 * gates the call: without an account, a usable token or a session family
 * nothing is sent. Never rejects.
 */
export async function reconcileDeviceRegistration(accountId: string | null, deps: RegistrationDeps = {}): Promise<void> {
  const sessionFamilyId = currentDeviceSessionFamilyId();
  if (accountId === null || accountId === '' || currentAccessToken() === null || sessionFamilyId === null || sessionFamilyId === '') return;
  const { osFamily } = detectPlatform(window.navigator);
  try {
    await (deps.registerDevice ?? registerDevice)({
      installationHandle: ensureInstallationHandle(credentialStore()),
      clientKind: 'desktop',
      osFamily,
      appVersion,
      sessionFamilyId,
    });
  } catch {
    // Tried again at the next sign-in, renewal or start.
  }
}
