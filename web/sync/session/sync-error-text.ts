// The sentence the user sees for a refusal of the workspace store, its
// lifecycle or the engine. Each says what happened and what was kept; any
// other error's message is already a sentence.

import { WorkspaceError } from '../../engine/workspace-error';

const SENTENCES: Record<string, string> = {
  workspace_not_found: 'This workspace is no longer on this device. Nothing was changed; choose another workspace.',
  workspace_cache_missing: 'This workspace’s local copy has lost its records. It has been kept as it is; download the workspace again to repair it.',
  workspace_scope_metadata_missing:
    'This workspace’s local copy is incomplete. It has been kept as it is; download the workspace again to repair it.',
  workspace_file_missing:
    'This workspace’s database file is missing from this device: it was removed, so the workspace cannot be opened. Your other workspaces are kept, and your account keeps this workspace: choose a workspace, then Repair download to download it again.',
  workspace_file_empty:
    'This workspace’s database file on this device is empty: what it held was erased, so the workspace cannot be opened. Your other workspaces are kept, and your account keeps this workspace: choose a workspace, then Repair download to download it again.',
  workspace_file_lost:
    'This workspace’s database file on this device was removed or emptied while the workspace was open. Your other workspaces are kept, and your account keeps this workspace: choose Switch workspace, then Repair download to download it again.',
  workspace_not_initialized: 'This workspace has not finished setting up on this device. Its local data is kept; open it again to continue.',
  workspace_being_removed: 'This workspace is being removed from this device. Nothing else was changed; retry the removal to finish it.',
  workspace_removal_blocked: 'Close other windows using this workspace and retry removal. The workspace is kept until then.',
  workspace_removal_failed: 'This workspace could not be removed from this device. What is left of it is kept; retry the removal.',
  wrong_workspace: 'This storage belongs to another workspace. Nothing was changed; choose the workspace again.',
  workspace_conflict: 'Another window changed this workspace at the same moment. Nothing was lost; try again.',
  workspace_read_only: 'This workspace is read-only here: sign in to its account to edit it. Nothing was changed.',
  workspace_frozen: 'This workspace is paused while another window links it to an account. Nothing was changed; try again in a moment.',
  engine_stopped: 'This workspace was closed before the edit was made. Nothing was changed.',
  draft_storage_failed: 'This edit could not be kept for recovery, so it was not made. Your earlier edits are kept.',
  invalid_record_identity: 'That edit names no valid record, so it was not saved. Your other edits are kept.',
  stale_worker: 'Another window has taken over syncing this workspace. Your local edits are saved.',
  unauthenticated: 'Sign in to this workspace’s account to continue. Your local edits are saved.',
  account_changed: 'Your account changed while this was running, so it stopped. Your local edits are saved.',
  not_remote_bound: 'This workspace is not linked to an account yet. Your local edits are saved.',
  publication_required: 'This workspace must be published to your account before it can sync. Your local edits are saved.',
  download_required: 'Download this workspace before opening it. Nothing on this device was changed.',
  operation_owned_by_workspace_runner: 'Sync takes care of this step for this workspace. Nothing was changed.',
  not_flat_workspace_storage: 'This workspace’s storage is not of a kind this version can use. It has been kept as it is.',
  domain_command_required: 'That edit cannot be sent to your account as it is. It has been kept on this device.',
  dependency_not_applied: 'That edit depends on one your account has not accepted, so it was set aside. It has been kept on this device.',
  capture_unavailable: 'Quick capture is not available in this workspace. Nothing was saved.',
  invalid_capture: 'This quick capture is incomplete, so it was not saved. Its draft has been kept.',
  missing_capture_assignee: 'Someone assigned in this quick capture is no longer in the workspace, so it was not saved. Its draft has been kept.',
  submission_identity_collision: 'This quick capture clashes with an earlier one, so it was not saved. The earlier one is kept.',
  capture_action_identity_collision: 'This quick capture clashes with an earlier action, so it was not saved. The earlier action is kept.',
};

// A local workspace has nothing to download again: its sentences offer what this device can do.
const LOCAL_SENTENCES: Record<string, string> = {
  workspace_file_missing:
    'This workspace’s database file is missing from this device: it was removed, so the workspace cannot be opened. Your other workspaces are kept; you can remove this one from this device.',
  workspace_file_empty:
    'This workspace’s database file on this device is empty: what it held was erased, so the workspace cannot be opened. Your other workspaces are kept; you can remove this one from this device.',
  workspace_file_lost:
    'This workspace’s database file on this device was removed or emptied while the workspace was open. Your other workspaces are kept; choose Switch workspace to go on.',
  workspace_cache_missing:
    'This workspace’s data on this device has lost its records and cannot be opened. Its file has been kept as it is; you can remove it from this device.',
  workspace_scope_metadata_missing:
    'This workspace’s data on this device is incomplete and cannot be opened. Its file has been kept as it is; you can remove it from this device.',
};

/** The storage's own failures, by the SQLite phrase they carry; the texts never name the file. */
const STORAGE_FAILURES: readonly [RegExp, string][] = [
  [
    /database disk image is malformed|file is not a database|database corrupt/i,
    'This workspace’s database on this device is damaged and cannot be read. Its file has been kept as it is; you can remove the workspace from this device.',
  ],
  [
    /unable to open database file|disk I\/O error|attempt to write a readonly database/i,
    'This workspace’s database on this device could not be opened or written. Its file has been kept as it is and nothing was changed; check the disk, or remove the workspace from this device.',
  ],
];

/** Reasons and storage failures after which the workspace's local copy cannot be used as it is. */
const UNUSABLE_COPY: ReadonlySet<string> = new Set([
  'workspace_cache_missing',
  'workspace_scope_metadata_missing',
  'workspace_file_missing',
  'workspace_file_empty',
]);

function storageFailureSentence(message: string): string | null {
  for (const [pattern, sentence] of STORAGE_FAILURES) if (pattern.test(message)) return sentence;
  return null;
}

/** Whether the failure leaves a copy that can only be removed from this device (or downloaded again). */
export function isUnusableCopy(error: unknown): boolean {
  if (isWorkspaceError(error)) return UNUSABLE_COPY.has(error.reason);
  return storageFailureSentence(error instanceof Error ? error.message : String(error)) !== null;
}

const isWorkspaceError = (error: unknown): error is WorkspaceError =>
  error instanceof WorkspaceError ||
  (error instanceof Error && error.name === 'WorkspaceError' && typeof (error as WorkspaceError).reason === 'string');

/**
 * The user's sentence for a WorkspaceError's reason (for a workspace only on
 * this device when `local`), ours for a failure of the database itself, or
 * the error's message (any other value as text).
 */
export function syncErrorText(error: unknown, { local = false }: { local?: boolean } = {}): string {
  if (isWorkspaceError(error)) {
    if (local && Object.hasOwn(LOCAL_SENTENCES, error.reason)) return LOCAL_SENTENCES[error.reason]!;
    return (
      (Object.hasOwn(SENTENCES, error.reason) ? SENTENCES[error.reason] : undefined) ??
      `The workspace could not do this (${error.reason}). Your local data is kept.`
    );
  }
  // The host's failures arrive as plain text.
  const message = error instanceof Error ? error.message : String(error);
  return storageFailureSentence(message) ?? message;
}
