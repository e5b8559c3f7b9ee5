// What the workspace screen says once of things that happened out of sight:
// edits the account refused (taken back from the screen and kept on the sync
// diagnostics page), a stored sign-in that could not be read at start-up or a
// keyring that did not answer, and a list entry mended from the workspace's
// own database. Each is told once: a refusal's id is recorded as told for the
// workspace once its notice has shown (so one refused while the workspace was
// closed is told at its next opening), the sign-in problem once per start
// wherever the app opened, the mending at the workspace's next showing. Told
// is recorded after the notice has rendered, never during a render, which
// React may throw away.

import { useEffect, useRef, useState } from 'react';
import type { FailedMutation } from '../engine/engine-storage';
import { useEngine, useSync } from '../engine/sync-context';
import { BOOT_TRACE_REFRESH_MS } from '../lib/boot-trace';
import { onStorageChange } from '../store/projection/flat-engine-storage';
import {
  credentialLoadProblem,
  credentialProblemUntold,
  CREDENTIALS_UNREADABLE_TEXT,
  KEYRING_SILENT_TEXT,
  loadCredentialsAgain,
  markCredentialProblemTold,
  signedInAccountId,
  type CredentialLoadProblem,
} from '../account';
import { lostVaultMendUntold, markLostVaultMendTold, VAULT_MENDED_TEXT } from '../sync';

/** Under this prefix and the workspace id: the ids of the refused edits already told (a JSON list). */
export const REFUSALS_TOLD_PREFIX = 'kest:flat-v1:refusals-told.';

export function refusalText(count: number): string {
  return count === 1
    ? 'Your account refused an edit made in this workspace, so it was taken back from the screen. The edit is kept on the sync diagnostics page, with the reason.'
    : `Your account refused ${count} edits made in this workspace, so they were taken back from the screen. They are kept on the sync diagnostics page, with the reasons.`;
}

function readTold(workspaceId: string): Set<string> {
  try {
    const value: unknown = JSON.parse(globalThis.localStorage?.getItem(REFUSALS_TOLD_PREFIX + workspaceId) ?? '[]');
    return new Set(Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : []);
  } catch {
    return new Set();
  }
}

function writeTold(workspaceId: string, ids: readonly string[]): void {
  try {
    globalThis.localStorage?.setItem(REFUSALS_TOLD_PREFIX + workspaceId, JSON.stringify(ids));
  } catch {
    // Not kept: the refusal is told again at the next opening, which loses nothing.
  }
}

const idOf = (write: FailedMutation): string | null => (typeof write.id === 'string' && write.id !== '' ? write.id : null);

export interface WorkspaceNoticesProps {
  /** Opens the settings on the sync diagnostics page. */
  onShowDiagnostics(): void;
}

export function WorkspaceNotices({ onShowDiagnostics }: WorkspaceNoticesProps) {
  return (
    <>
      <CredentialProblemNotice />
      <MendedEntryNotice />
      <RefusalNotice onShowDiagnostics={onShowDiagnostics} />
    </>
  );
}

function RefusalNotice({ onShowDiagnostics }: WorkspaceNoticesProps) {
  const { storage } = useEngine();
  const { workspaceId } = useSync();
  // The refusals shown now and not yet told, and every id the last read listed.
  const [untold, setUntold] = useState<readonly string[]>([]);
  const listed = useRef<ReadonlySet<string>>(new Set());

  useEffect(() => {
    let live = true;
    let reads = 0;
    const read = async () => {
      const mine = ++reads;
      let failed: FailedMutation[];
      try {
        failed = await storage.failed();
      } catch {
        // The diagnostics page says what cannot be read; the next change reads again.
        return;
      }
      if (!live || mine !== reads) return;
      const ids = failed.map(idOf).filter((id): id is string => id !== null);
      listed.current = new Set(ids);
      const told = readTold(workspaceId);
      const fresh = ids.filter((id) => !told.has(id));
      if (fresh.length > 0) setUntold((shown) => [...new Set([...shown, ...fresh])]);
    };
    void read();
    let stop = onStorageChange(storage, () => void read());
    if (stop === null) {
      const timer = setInterval(() => void read(), BOOT_TRACE_REFRESH_MS);
      stop = () => clearInterval(timer);
    }
    return () => {
      live = false;
      stop();
    };
  }, [storage, workspaceId]);

  // Once shown: told. The record keeps only ids still listed, so it never outgrows the rejected writes.
  useEffect(() => {
    if (untold.length === 0) return;
    const told = readTold(workspaceId);
    writeTold(
      workspaceId,
      [...new Set([...told, ...untold])].filter((id) => listed.current.has(id)),
    );
  }, [untold, workspaceId]);

  if (untold.length === 0) return null;
  return (
    <section id="workspace-refusal-notice" className="workspace-notice" aria-label="Refused edits">
      <p role="alert">{refusalText(untold.length)}</p>
      <div className="workspace-notice__actions">
        <button
          type="button"
          className="button"
          onClick={() => {
            setUntold([]);
            onShowDiagnostics();
          }}
        >
          Show sync diagnostics
        </button>
        <button type="button" className="button" onClick={() => setUntold([])}>
          Dismiss
        </button>
      </div>
    </section>
  );
}

function CredentialProblemNotice() {
  const { signIn } = useSync();
  // Read once for the screen: shown while signed out, told at the first showing of this start.
  const [problem, setProblem] = useState<CredentialLoadProblem | null>(() =>
    credentialProblemUntold() && signedInAccountId() === null ? credentialLoadProblem() : null,
  );
  const [trying, setTrying] = useState(false);
  const shown = problem !== null;
  useEffect(() => {
    if (shown) markCredentialProblemTold();
  }, [shown]);
  if (problem === null) return null;
  // The keyring may have been unlocked since: its record is read again, and the notice stays while it still does not answer.
  const tryAgain = () => {
    setTrying(true);
    loadCredentialsAgain().then(
      (left) => {
        setTrying(false);
        setProblem(left);
      },
      () => setTrying(false),
    );
  };
  return (
    <section id="workspace-credentials-problem" className="workspace-notice" aria-label="Stored sign-in">
      <p role="status">{problem === 'unreadable' ? CREDENTIALS_UNREADABLE_TEXT : KEYRING_SILENT_TEXT}</p>
      <div className="workspace-notice__actions">
        {problem === 'unreadable' ? (
          <button type="button" className="button button--primary" onClick={() => signIn()}>
            Sign in
          </button>
        ) : (
          <button type="button" className="button button--primary" disabled={trying} onClick={tryAgain}>
            Try again
          </button>
        )}
        <button type="button" className="button" onClick={() => setProblem(null)}>
          Dismiss
        </button>
      </div>
    </section>
  );
}

function MendedEntryNotice() {
  const { workspaceId } = useSync();
  const [shown, setShown] = useState(() => lostVaultMendUntold(workspaceId));
  useEffect(() => {
    if (shown) markLostVaultMendTold(workspaceId);
  }, [shown, workspaceId]);
  if (!shown) return null;
  return (
    <section id="workspace-entry-mended" className="workspace-notice" aria-label="Mended workspace entry">
      <p role="status">{VAULT_MENDED_TEXT}</p>
      <div className="workspace-notice__actions">
        <button type="button" className="button" onClick={() => setShown(false)}>
          Dismiss
        </button>
      </div>
    </section>
  );
}
