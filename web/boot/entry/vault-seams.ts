// Downloading a workspace of the account and publishing a new one: both need
// the service's workspace feed and publication, which this build does not
// have yet. Each fails with what happened and what was kept, so the screen
// around them already works as it will.

import type { DownloadProgress, OwnerVault } from '../../sync';

export const DOWNLOAD_UNAVAILABLE =
  'Downloading workspaces from your account is not available in this version yet. Nothing was downloaded; your workspaces on this device are kept.';
export const PUBLISH_UNAVAILABLE =
  'Syncing a new workspace to your account is not available in this version yet. The workspace was kept on this device and was not uploaded.';

/** Downloads the account's workspace into a new local copy and opens it with `open` (by the new id). */
export async function downloadOwnerVault(
  _vault: OwnerVault,
  _open: (workspaceId: string) => Promise<void>,
  _onProgress: (progress: DownloadProgress) => void,
  _signal: AbortSignal,
): Promise<void> {
  throw new Error(DOWNLOAD_UNAVAILABLE);
}

/** Publishes the local workspace to the account as a new vault. */
export async function publishNewVault(_workspaceId: string, _accountId: string): Promise<void> {
  throw new Error(PUBLISH_UNAVAILABLE);
}
