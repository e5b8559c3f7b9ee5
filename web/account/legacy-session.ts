// Retirement of a session inherited from the legacy credentials file. The
// device-session work brings the revoke requests; until then this only answers
// whether retirement is still owed, and changes nothing.

import type { CredentialStore } from './credential-store';
import { CREDENTIAL_MIGRATION_KEY } from './credential-keys';

/** A request to the service: the path is appended to the service origin. */
export type ServiceFetch = (path: string, init?: RequestInit) => Promise<Response>;

/** True when the legacy session is retired or none needs retiring; false when a later run must try again. */
export async function retireLegacySession(store: CredentialStore, _fetch: ServiceFetch): Promise<boolean> {
  const marker = store.get(CREDENTIAL_MIGRATION_KEY);
  return marker === null || marker === '';
}
