// The keys of the credential store. Every value is a string; structured values
// are JSON text written by their owners. All of them are secrets or account
// facts, which is why none of them may live in local storage.

/** The access token (a JWT). */
export const AUTH_TOKEN_KEY = 'halvane.auth.token';
/** JSON of the account profile {id, email, platformRole, awaitingAttachFrom, …}. */
export const AUTH_PROFILE_KEY = 'halvane.auth.profile';
/** JSON of a finished sign-in not yet adopted {token, profile, deviceSessionFamilyId?}. */
export const AUTH_PENDING_KEY = 'halvane.auth.pending';
/** The device-session family id. */
export const DEVICE_SESSION_FAMILY_KEY = 'halvane.auth.deviceSessionFamilyId';
/** JSON of the desktop device session record. */
export const NATIVE_SESSION_KEY = 'halvane.auth.nativeSession.v1';
/**
 * Written by the native side when it migrated the legacy credentials file; any
 * non-empty value asks for the session that lived in that file to be retired.
 */
export const CREDENTIAL_MIGRATION_KEY = 'halvane.auth.credentialMigration';
/** 32 lower-case hexadecimal digits naming this installation. */
export const INSTALLATION_HANDLE_KEY = 'halvane.device.installationHandle';
/** "memory-only" makes the frame say that sign-in lasts for this session only. */
export const STORAGE_MODE_KEY = 'halvane.auth.storageMode';

/** The frame's feedback credential, one per service origin. */
export function feedbackCredentialKey(serviceOrigin: string): string {
  return `kest.feedback.credential:${serviceOrigin}`;
}
