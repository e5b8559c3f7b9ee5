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
export { passwordSignIn, requestPasswordSignIn, storePendingSignIn, type PasswordSignInDeps, type SignedInResult } from './password-sign-in';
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
export { parseSignInLink, SIGN_IN_LINK_PATTERN, signInLinkIdentity } from './sign-in-links/sign-in-link';
export { signInLinkStanding, type SignInLinkStanding } from './sign-in-links/sign-in-link-standing';
export { type SignInLinkAction, type SignInLinkOutcome, type SignInLinkReason } from './sign-in-links/sign-in-link-answers';
export { MAGIC_LINK_SIGN_IN_ACTION, redeemSignInLink, type RedeemSignInLinkDeps } from './sign-in-links/redeem-sign-in-link';
export { listenForSignInLinks, type RedeemSignInLink, type SignInLinkSource } from './sign-in-links/listen-for-sign-in-links';
export { SignInLinkToast } from './sign-in-links/sign-in-link-toast';
