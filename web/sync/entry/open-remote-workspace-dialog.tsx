// The dialog of a chosen row: it opens a copy on this device at once (the
// screen starts the opening when the row is chosen) and confirms downloading a
// workspace that is only in the account, or a fresh copy over a broken one,
// showing the download's progress with a way to cancel it.

import { EntryDialog } from './entry-dialog';
import type { WorkspaceRow } from './workspace-rows';

/** How far a download is: bytes (or records) so far and, when known, in all. */
export interface DownloadProgress {
  loaded: number;
  total: number | null;
  /** While the download waits to try again: why the last attempt stopped (the end of a sentence). */
  retrying?: string;
}

export interface OpenRemoteWorkspaceDialogProps {
  row: WorkspaceRow;
  /** Where a copy is kept, as the rows say it ("this device"). */
  location: string;
  busy: boolean;
  error: string | null;
  progress: DownloadProgress | null;
  onOpen: () => void;
  onClose: () => void;
  onCancelDownload: () => void;
}

const TITLE_ID = 'open-workspace-title';

function percentOf(progress: DownloadProgress): number | null {
  if (progress.total === null || progress.total <= 0) return null;
  return Math.min(100, Math.max(0, Math.floor((progress.loaded / progress.total) * 100)));
}

export function OpenRemoteWorkspaceDialog({
  row,
  location,
  busy,
  error,
  progress,
  onOpen,
  onClose,
  onCancelDownload,
}: OpenRemoteWorkspaceDialogProps) {
  // A workspace only in the account, or a copy here that only a fresh download can mend.
  const downloads = row.databaseId === null || !row.canOpen;
  const percent = progress === null ? null : percentOf(progress);
  const text = row.databaseId === null ? `This workspace is in your account. Download it to ${location} to open it here.` : row.detail;

  return (
    <EntryDialog id="open-workspace-dialog" labelledBy={TITLE_ID} busy={busy} onClose={() => !busy && onClose()}>
      <h2 id={TITLE_ID} className="entry-dialog__title">
        {downloads ? `Download ${row.name}` : `Open ${row.name}`}
      </h2>
      <p className="entry-dialog__text">{text}</p>
      {busy && progress !== null && (
        <div className="entry-dialog__progress">
          <label htmlFor="open-workspace-progress">{percent === null ? 'Downloading…' : `Downloading… ${percent}%`}</label>
          <progress id="open-workspace-progress" max={100} value={percent ?? undefined} />
          {progress.retrying !== undefined && (
            <p id="open-workspace-retrying" className="entry-dialog__status" role="status">
              {`Trying again in a moment: ${progress.retrying} What was downloaded so far is kept.`}
            </p>
          )}
        </div>
      )}
      {busy && progress === null && (
        <p className="entry-dialog__status" role="status">
          Opening and verifying your workspace…
        </p>
      )}
      {error !== null && (
        <p id="open-workspace-error" className="entry-dialog__error" role="alert">
          {error}
        </p>
      )}
      <div className="entry-dialog__actions">
        {busy && progress !== null ? (
          <button id="open-workspace-cancel" type="button" className="entry-button entry-button--secondary" onClick={onCancelDownload}>
            Cancel download
          </button>
        ) : (
          <button id="open-workspace-close" type="button" className="entry-button entry-button--secondary" disabled={busy} onClick={onClose}>
            Close
          </button>
        )}
        <button
          id="open-workspace-confirm"
          type="button"
          className="entry-button entry-button--primary"
          data-autofocus
          disabled={busy}
          onClick={onOpen}
        >
          {downloads ? (row.databaseId === null ? 'Download and open' : 'Download again') : 'Open'}
        </button>
      </div>
    </EntryDialog>
  );
}
