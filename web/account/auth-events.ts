// The window events that say the account state changed. They carry no
// detail: listeners read the state again.

export const AUTH_CHANGED_EVENT = 'kest:auth-changed';
/** The signed-in account or its session changed, as the workspace flow sees it. */
export const VAULT_ACCOUNT_CHANGED_EVENT = 'kest:vault-account-changed';

export function announceAuthChanged(): void {
  window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
}
