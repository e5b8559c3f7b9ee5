// The entry screen's two ways to a workspace in the account: downloading one
// (owner-vault-download.ts) and publishing a new one (new-vault-publication.ts).

export { downloadOwnerVault } from './owner-vault-download';
export { publishNewVault } from './new-vault-publication';
