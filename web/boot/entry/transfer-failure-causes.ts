// Why a workspace's transfer to or from the account stopped, as the end of a
// sentence the entry screen shows ("…: " + cause).

export const TRANSFER_FAILURE_CAUSES: Readonly<Record<string, string>> = {
  offline: 'this device could not reach the service.',
  timeout: 'the service took too long to answer.',
  server_error: 'the service could not answer.',
  connection_closed: 'the connection to the service was cut.',
  transfer_expired: 'the service ended the transfer.',
  stale_worker: 'another window took the transfer over.',
  invalid_snapshot: 'the service sent a workspace that did not pass its checks.',
  invalid_snapshot_table: 'the service sent a workspace that did not pass its checks.',
  invalid_snapshot_row: 'the service sent a workspace that did not pass its checks.',
  invalid_snapshot_revision: 'the service sent a workspace that did not pass its checks.',
  stale_snapshot: 'the service sent an older copy of the workspace.',
  wrong_workspace: 'the service sent another workspace.',
};

/** The cause of a failure reason; the service's own failure for one without its sentence. */
export const transferFailureCause = (reason: string): string => TRANSFER_FAILURE_CAUSES[reason] ?? TRANSFER_FAILURE_CAUSES.server_error!;
