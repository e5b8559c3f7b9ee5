// The sync subsystem as the rest of the interface reaches it: the service
// origin, the requests to it, the RPC client, the device actions and the
// account events; the workspace catalog and its session flags, switching with
// its guards, the removal of a workspace's local copy, the entry screen's pieces (its rows,
// the copies' metadata, the download links, its sign-in form and dialogs), and
// the workspace session: the start-up decision, the entry gate and the
// provider that opens the active workspace; and the workers that keep the
// workspaces that are not open syncing.

export { API_URL, AUTH_URL, SITE_URL, siteUrl, withOrigin } from './service-origin';
export {
  apiFetch,
  apiFetchWithTimeout,
  boundedFetch,
  isAbortError,
  requestWithin,
  SERVICE_REQUEST_TIMEOUT_MS,
  type ServiceFetch,
} from './api-fetch';
export {
  firstErrorMessage,
  networkErrorReply,
  RPC_PATH,
  RpcClient,
  type RpcError,
  type RpcOptions,
  type RpcReply,
  type RpcRequest,
} from './rpc-client';
export {
  bearerOptions,
  DEVICE_FIELDS,
  isThisDevice,
  listMyDevices,
  renameDevice,
  reportDeviceContext,
  revokeAllDevices,
  revokeDevice,
  revokeOtherDevices,
  type DeviceContext,
  type DeviceRow,
} from './device-requests';
export { deliverAccountEvent, onAccountEvent, type AccountEventArea, type AccountEventListener } from './account-events';
export {
  activeWorkspaceRecord,
  CATALOG_KEY,
  CatalogCorrupt,
  catalogSnapshot,
  CatalogTooNew,
  CatalogUnavailable,
  newId,
  now,
  readWorkspaceCatalog,
  recoverCatalog,
  removeFromWorkspaceList,
  updateWorkspaceCatalog,
  withReadyEntry,
  workspaceEntry,
  type ActiveWorkspace,
  type CatalogUpdater,
  type EntryDraft,
  type WorkspaceCatalog,
  type WorkspaceCatalogEntry,
  type WorkspaceVault,
} from './catalog/workspace-catalog';
export { catalogRestoredUntold, markCatalogRestoreTold, reconcileCatalogCopy, catalogCopySettled } from './catalog/catalog-copy';
export { entryDraftFor, withEntryDraft, withoutEntryDraft } from './catalog/entry-draft';
export { catalogDamageNotice, withDamageAcknowledged, type CatalogDamageNotice } from './catalog/catalog-damage';
export { readDetachedFlag, readLastUserFlag, writeReattachFlag } from './catalog/session-flags';
export { catalogWorkspaceStorage } from './catalog/catalog-workspace-storage';
export {
  assertCanLeaveWorkspace,
  assertCanSwitchWorkspace,
  hasSessionJournal,
  onBeforeWorkspaceSwitch,
  onWorkspaceSwitchRefusal,
  SWITCH_OVERLAY_ATTRIBUTE,
} from './switching/switch-guards';
export {
  currentWorkspaceSwitcher,
  isSwitchingWorkspace,
  openWorkspace,
  registerWorkspaceSwitcher,
  subscribeWorkspaceSwitcher,
  type WorkspaceSwitcher,
} from './switching/workspace-switcher';
export { removeWorkspaceCopy, type WorkspaceRemovalOptions } from './workspace-removal';
export { PasswordSignInForm, type PasswordSignInFormProps } from './entry/password-sign-in-form';
export { decideEntry, entryGate, ENTRY_CHOICES_MEMBER, needsEntryScreen, signalEntryScreen, withEntryChoice } from './session/entry-decision';
export { installSessionAccount, type PendingAccountSignIn, type SessionAccount } from './session/session-account';
export { attachFinished } from './session/attach-finished';
export { connectWorkspace, isPublicationRefusal, type ConnectOptions } from './publication/connect-workspace';
export { pagePublicationResumer, startPublicationResumer, type PublicationOwner, type PublicationStatus } from './publication/publication-resumer';
export { publicationRefusalCause } from './publication/publication-request';
export { NETWORK_REASONS } from './runner/failure-reasons';
export { isUnusableCopy, syncErrorText } from './session/sync-error-text';
export { syncSessionsByEngine, type SyncSessionHandle } from './session/sync-sessions';
export { SyncSession, type SyncSessionOptions } from './session/sync-session';
export { noteFinishedAttach } from './session/finished-attach';
export {
  SyncRunner,
  DEVICE_FAILURE,
  PASS_INTERVAL_MS,
  ACCOUNT_REASONS,
  type Delivery,
  type DeliveryContext,
  type PassResult,
  type SyncRunnerOptions,
} from './runner/sync-runner';
export { backoffDelay } from './runner/backoff';
export { STAGED_SNAPSHOT_FAILURES } from './runner/transfer-reader';
export { isPageRunner } from './runner/page-runners';
export { holdCopy, isHeldCopy, releaseOnHandOver } from './workers/held-copies';
export {
  BACKGROUND_PASS_INTERVAL_MS,
  InactiveVaultWorkers,
  startInactiveVaultWorkers,
  type InactiveVaultWorkersOptions,
} from './workers/inactive-vault-workers';
export { VaultClient, VAULT_DOWNLOAD_TIMEOUT_MS, VAULT_REQUEST_TIMEOUT_MS } from './runner/vault-client';
export { OPEN_ENTRY_EVENT, openEntryScreen, SyncProvider, workspaceReadOnly, type SyncProviderProps } from './session/sync-provider';
export { buildWorkspaceRows, type OwnerVault, type WorkspaceRow, type WorkspaceRowKind, type WorkspaceStateRead } from './entry/workspace-rows';
export { readWorkspaceState } from './entry/workspace-state';
export { hasLostVault, lostVaultMendUntold, markLostVaultMendTold, restoreLostVaults, VAULT_MENDED_TEXT } from './entry/lost-vault';
export { fetchWorkspaceEntryConfig, DESKTOP_SYSTEMS, type DesktopSystem, type DownloadLink, type WorkspaceEntryConfig } from './entry/entry-config';
export { EntryDialog, type EntryDialogProps } from './entry/entry-dialog';
export { OpenRemoteWorkspaceDialog, type DownloadProgress, type OpenRemoteWorkspaceDialogProps } from './entry/open-remote-workspace-dialog';
