// The export notice: where the last verified recovery copy was put, with
// "Show in folder", "Save As…" and a dismiss button. Mounted once by the app
// root outside the workspace screen, so it outlives screens and workspace
// switches; it never closes by itself.

import { useRef, useState, useSyncExternalStore } from 'react';
import { desktopBridge } from '../bridge/desktop-bridge';
import { clearRecentCopy, currentRecentCopy, subscribeRecentCopy, type RecentCopy } from './recent-copy';
import './export-notice.css';

export const NOTICE_HEADING = 'Export saved and verified';
export const ACTION_FAILED = 'The action could not finish.';
export const COPY_REMAINS = ' Your verified copy remains saved at the location above.';
export const SAVED_AS = 'Additional copy saved. Your verified copy is also kept at the location above.';
export const SAVE_AS_CANCELLED = 'Save As cancelled. Your verified copy is kept at the location above.';

/** The file manager's name on the platform the web view reports. */
export const revealLabel = (platform: string): string => (platform.startsWith('Mac') ? 'Reveal in Finder' : 'Show in folder');

/** The path up to and with its last "/" (empty for a bare name). */
const folderOf = (path: string): string => path.slice(0, path.lastIndexOf('/') + 1);

export function ExportNotice() {
  const copy = useSyncExternalStore(subscribeRecentCopy, currentRecentCopy);
  if (copy === null) return null;
  // A newer copy gets a fresh panel; the old one's late outcome goes with it.
  return <ExportNoticePanel key={copy.path} copy={copy} />;
}

/** An action's outcome as the message shows it; null leaves the message empty. */
type Action = () => Promise<string | null>;

function ExportNoticePanel({ copy }: { copy: RecentCopy }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  // Two clicks in one frame both see the buttons enabled; the second must not start.
  const running = useRef(false);

  const run = async (action: Action) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setMessage('');
    try {
      setMessage((await action()) ?? '');
    } catch (failure) {
      // The host rejects with plain texts, which name nothing the user can act on.
      setMessage((failure instanceof Error ? failure.message : ACTION_FAILED) + COPY_REMAINS);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const reveal: Action = async () => {
    await (await desktopBridge()).export.revealRecoveryCopy(copy.path);
    return null;
  };
  const saveAs: Action = async () => ((await (await desktopBridge()).export.save(copy.filename, copy.bytes)) ? SAVED_AS : SAVE_AS_CANCELLED);

  return (
    <aside id="desktop-export-notice" className="export-notice" aria-label="Saved export">
      <div className="export-notice__top">
        <div className="export-notice__status" role="status">
          <h2 className="export-notice__heading">{NOTICE_HEADING}</h2>
          <p id="desktop-export-path" className="export-notice__path" title={copy.path}>
            <span className="export-notice__folder">{folderOf(copy.path)}</span>
            <span className="export-notice__file">{copy.path.slice(folderOf(copy.path).length)}</span>
          </p>
        </div>
        <button
          id="desktop-export-dismiss"
          type="button"
          className="export-notice__dismiss"
          aria-label="Dismiss export confirmation"
          disabled={busy}
          onClick={() => clearRecentCopy(copy)}
        >
          <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
            <path d="M4 4l8 8M12 4l-8 8" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
          </svg>
        </button>
      </div>
      <div className="export-notice__actions">
        <button id="desktop-export-reveal" type="button" className="button" disabled={busy} onClick={() => void run(reveal)}>
          {revealLabel(navigator.platform)}
        </button>
        <button id="desktop-export-save-as" type="button" className="button" disabled={busy} onClick={() => void run(saveAs)}>
          Save As…
        </button>
      </div>
      {message !== '' ? (
        <p id="desktop-export-action-message" className="export-notice__message" role="status">
          {message}
        </p>
      ) : null}
    </aside>
  );
}
