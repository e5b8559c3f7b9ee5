// The entry screen's two ways to a workspace in the account: downloading one
// (owner-vault-download.ts) and publishing a new one, which needs the
// service's publication that this build does not have yet: it fails with
// what happened and what was kept, so the screen around it already works as
// it will.

export { downloadOwnerVault } from './owner-vault-download';

export const PUBLISH_UNAVAILABLE =
  'Syncing a new workspace to your account is not available in this version yet. The workspace was kept on this device and was not uploaded.';

/** Publishes the local workspace to the account as a new vault. */
export async function publishNewVault(_workspaceId: string, _accountId: string): Promise<void> {
  throw new Error(PUBLISH_UNAVAILABLE);
}
