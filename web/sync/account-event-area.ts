/** What changed for the account. "refresh" means re-read everything: after joining, reconnecting or an account change. */
export type AccountEventArea = 'vaults' | 'privacy' | 'devices' | 'appearance' | 'refresh';
