// The window events that say the account state changed. They carry no
// detail: listeners read the state again.

export const AUTH_CHANGED_EVENT = 'kest:auth-changed';
/** The signed-in account or its session changed, as the workspace flow sees it. */
export const VAULT_ACCOUNT_CHANGED_EVENT = 'kest:vault-account-changed';
/** The workspaces the account may open changed. */
export const VAULT_CATALOG_CHANGED_EVENT = 'kest:vault-catalog-changed';

export function announceAuthChanged(): void {
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
}

/** After an adoption, a sign-out or another window's change: all three, in this order. */
export function announceAccountChanged(): void {
  for (const name of [AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT, VAULT_CATALOG_CHANGED_EVENT]) window.dispatchEvent(new Event(name));
}
