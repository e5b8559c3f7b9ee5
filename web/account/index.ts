// The account subsystem as the other folders reach it.
export { credentialStore, loadCredentialStore } from './active-credential-store';
export type { CredentialStore } from './credential-store';
