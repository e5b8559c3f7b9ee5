// The screen of a workspace that could not be opened: the sentence, the way
// back to the entry screen and, for a local copy that can no longer be used,
// its removal from this device (asked twice: it deletes the copy's file).

import { useState } from 'react';
import { removeWorkspaceCopy } from '../workspace-removal';
import { syncErrorText } from './sync-error-text';

export interface BlockedWorkspaceProps {
  text: string;
  /** The workspace whose copy may be removed; null when removal is not offered. */
  removableId: string | null;
  onChoose: () => void;
}

export const CONFIRM_REMOVAL = 'Remove this workspace’s data from this device? This cannot be undone.';

export function BlockedWorkspace({ text, removableId, onChoose }: BlockedWorkspaceProps) {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);

  const remove = async (id: string) => {
    setBusy(true);
    setFailure(null);
    try {
      await removeWorkspaceCopy(id);
      onChoose();
    } catch (error) {
      setFailure(syncErrorText(error));
      setBusy(false);
    }
  };

  return (
    <main className="workspace-status">
      <p role="alert" className="workspace-status__error">
        {failure ?? text}
      </p>
      {confirming && removableId !== null ? <p className="workspace-status__confirm">{CONFIRM_REMOVAL}</p> : null}
      <div className="workspace-status__actions">
        <button type="button" className="button button--primary" disabled={busy} onClick={onChoose}>
          Choose a workspace
        </button>
        {removableId === null ? null : confirming ? (
          <button type="button" className="button button--danger" disabled={busy} onClick={() => void remove(removableId)}>
            Yes, remove it
          </button>
        ) : (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirming(true)}>
            Remove from this device
          </button>
        )}
      </div>
    </main>
  );
}
