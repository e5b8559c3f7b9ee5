// The account subsystem as the other folders reach it.
export { credentialStore, loadCredentialStore } from './active-credential-store';
export type { CredentialStore } from './credential-store';
export {
  AUTH_CHANGED_EVENT,
  clearAccessToken,
  clearAuthSession,
  currentAccessToken,
  currentAccountId,
  currentDeviceSessionFamilyId,
  getAccessToken,
  hasForeignPendingSignIn,
  readAuthProfile,
  readPendingSignIn,
  storeAuthSession,
  storedAccessToken,
  writeAuthProfile,
  type AuthProfile,
  type AuthSession,
  type PendingSignIn,
} from './account-session';
export { VAULT_ACCOUNT_CHANGED_EVENT } from './auth-events';
export { accountIdFromToken, decodeTokenPayload, tokenExpiresAt } from './auth-token';
export { fetchAuthToken, requestServerSignOut, type AuthTokenResult } from './browser-session';
export { ensureInstallationHandle, reconcileDeviceRegistration } from './device-registration';
export { cancelDesktopSessionRenewal, canRenewDesktopSession, endDesktopSession, observeDesktopSession, renewDesktopSession } from './device-session';
export { desktopSessionRefused } from './stored-session';
export { resolveSignIn, type SignInResolution } from './resolve-sign-in';
export { beginSignInRedirect, clearRedirectingFlag, consumeSignedInHash, downloadPageUrl, signInPageUrl } from './sign-in-redirect';
export { clearSignedOutFlag, isSignedOutFlag, setSignedOutFlag } from './signed-out-flag';
