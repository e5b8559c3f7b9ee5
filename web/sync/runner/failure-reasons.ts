// How the runner treats the reason a step failed with.

/** Reasons that say the account may no longer act: the pass stops without writing anything more. */
export const ACCOUNT_REASONS: ReadonlySet<string> = new Set([
  'unauthenticated',
  'account_changed',
  'vault_read_only',
  'vault_not_found',
  'forbidden',
  'device_revoked',
  'membership_revoked',
  'upgrade_required',
]);

/** Reasons a later attempt may not meet: the edit is tried again after its back-off. */
export const NETWORK_REASONS: ReadonlySet<string> = new Set(['offline', 'timeout', 'server_error', 'connection_closed']);

/** The pass ends on these; the edit stays as it is for the next one. */
export const endsPass = (reason: string): boolean => reason === 'stale_worker' || ACCOUNT_REASONS.has(reason);

/**
 * After these the lease is left to run out: the credential that took it is no
 * longer the account's, and nothing more is written with it. After every other
 * account reason the account is still the one signed in, and the lease is
 * given back so the next worker need not wait for it.
 */
export const keepsLeaseAfter = (reason: string): boolean => reason === 'account_changed' || reason === 'unauthenticated';
