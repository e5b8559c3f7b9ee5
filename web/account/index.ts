// The account subsystem as the other folders reach it.
export {
  credentialLoadProblem,
  credentialProblemUntold,
  markCredentialProblemTold,
  CREDENTIALS_UNREADABLE_TEXT,
  credentialStore,
  KEYRING_SILENT_TEXT,
  loadCredentialsAgain,
  loadCredentialStore,
  type CredentialLoadProblem,
} from './active-credential-store';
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
export { reconcileDeviceRegistration } from './device-registration';
export { cancelDesktopSessionRenewal, observeDesktopSession, renewDesktopSession } from './device-session';
export { resolveSignIn, type SignInResolution } from './resolve-sign-in';
export { beginSignInRedirect, clearRedirectingFlag, consumeSignedInHash, downloadPageUrl, signInPageUrl } from './sign-in-redirect';
export { clearSignedOutFlag, isSignedOutFlag, setSignedOutFlag } from './signed-out-flag';
export { runPasswordChallenge } from './password-challenge';
export { clearPendingSignIn, passwordSignIn, requestPasswordSignIn, stopAwaitingAttachFromDesktop, type SignedInResult } from './password-sign-in';
export { accountCredential, fenceAccountWork, isSigningOut, type AccountCredential, type AccountFence } from './credential-generation';
export { onSessionEnd } from './session-end-hooks';
export { adoptSignedInSession, signInToShownAccount, signOutAccount, signOutEndedSession } from './account-switch';
export { endSignOutHold, heldSignOut } from './sign-out-hold';
export { SESSION_KEYS, watchAuthStorage } from './auth-storage-watch';
export { STORAGE_MODE_KEY } from './credential-keys';
export { redeemSignInLink } from './sign-in-links/redeem-sign-in-link';
export { listenForSignInLinks } from './sign-in-links/listen-for-sign-in-links';
export { SignInLinkToast } from './sign-in-links/sign-in-link-toast';
export { accountSettingsPages } from './settings-pages';
export { accountProfileRequest, serverErrorMessage, type AccountProfileReply } from './account-page/account-profile-request';
export { useSignedInProfile } from './account-page/signed-in-profile';
export { AccountProfileSection } from './account-page/account-profile-section';
export { DevicesPage, DevicesSettingsPage } from './devices/devices-page';
export { compareVersions, isUnseenNewerRelease, releaseStatus, type ReleaseStatus } from './devices/device-versions';
export { deviceLabel, lastConnectedText } from './devices/device-texts';
export { fetchAvailableRelease, type AvailableRelease } from './devices/release-availability';
export { reportThisDeviceContext } from './devices/device-context';
