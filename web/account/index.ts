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
  signedInAccountId,
  storeAuthSession,
  storedAccessToken,
  writeAuthProfile,
  type AuthProfile,
  type AuthSession,
  type PendingSignIn,
} from './account-session';
export { VAULT_ACCOUNT_CHANGED_EVENT, VAULT_CATALOG_CHANGED_EVENT } from './auth-events';
export { accountIdFromToken, decodeTokenPayload, tokenExpiresAt } from './auth-token';
export { fetchAuthToken, requestServerSignOut, type AuthTokenResult } from './browser-session';
export { ensureInstallationHandle, reconcileDeviceRegistration } from './device-registration';
export { cancelDesktopSessionRenewal, canRenewDesktopSession, endDesktopSession, observeDesktopSession, renewDesktopSession } from './device-session';
export { desktopSessionRefused } from './stored-session';
export { resolveSignIn, type SignInResolution } from './resolve-sign-in';
export { beginSignInRedirect, clearRedirectingFlag, consumeSignedInHash, downloadPageUrl, signInPageUrl } from './sign-in-redirect';
export { clearSignedOutFlag, isSignedOutFlag, setSignedOutFlag } from './signed-out-flag';
export { desktopPasswordChallenge, runPasswordChallenge, type ChallengeDependencies, type VerificationResult } from './password-challenge';
export {
  clearPendingSignIn,
  passwordSignIn,
  requestPasswordSignIn,
  stopAwaitingAttachFromDesktop,
  storePendingSignIn,
  type PasswordSignInDeps,
  type SignedInResult,
} from './password-sign-in';
export { SignInRefusal, signInErrorText, signInRefusalReason } from './sign-in-refusal';
export { readSignedInReply } from './sign-in-reply';
export {
  accountCredential,
  fenceAccountWork,
  isSigningOut,
  onAccountSessionChange,
  type AccountCredential,
  type AccountFence,
} from './credential-generation';
export { onSessionEnd } from './session-end-hooks';
export { adoptSignedInSession, signInToShownAccount, signOutAccount, type AdoptableSignIn } from './account-switch';
export { watchAuthStorage } from './auth-storage-watch';
