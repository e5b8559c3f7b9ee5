// The end of the general settings page: the running version, the update
// flow's state, the download's progress, one button that checks or restarts,
// and the changelog.

import { observer } from 'mobx-react-lite';
import { appVersion } from '../onboarding';
import { siteUrl } from '../sync';
import { useUiStore } from './store-provider';
import type { DesktopUpdateState } from './ui-store';
import type { WorkspaceUpdater } from './workspace-updater';
import './desktop-updates-section.css';

const PHASE_TEXT: Record<string, (update: DesktopUpdateState) => string> = {
  checking: () => 'Checking for updates…',
  current: () => 'You’re up to date.',
  downloading: () => 'Downloading an update.',
  installing: () => 'Download complete. Installing the update…',
  ready: (update) => `Version ${String(update.version)} is ready; restart to use it.`,
  failed: () => 'The last check did not complete. Try again.',
};
const NO_CHECK_YET = 'Updates are checked on launch and when the server reports a newer version.';

const BUTTON_LABEL: Record<string, string> = {
  checking: 'Checking…',
  downloading: 'Downloading…',
  installing: 'Installing…',
  ready: 'Restart to update',
};
const BUSY = new Set(['checking', 'downloading', 'installing']);

const finiteCount = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

function DownloadProgress({ update }: { update: DesktopUpdateState }) {
  const total = finiteCount(update.totalBytes);
  const downloaded = finiteCount(update.downloadedBytes) ?? 0;
  if (total === null || total <= 0) {
    return (
      <div id="desktop-update-download" className="desktop-updates__download">
        <div
          id="desktop-update-progress"
          className="desktop-updates__bar desktop-updates__bar--indeterminate"
          role="progressbar"
          aria-label="Update download progress"
          aria-valuemin={0}
          aria-valuemax={100}
        >
          <span className="desktop-updates__fill" />
        </div>
      </div>
    );
  }
  const percent = Math.min(100, Math.max(0, Math.floor((100 * downloaded) / total)));
  return (
    <div id="desktop-update-download" className="desktop-updates__download">
      <p className="desktop-updates__download-line">
        <span>Downloading version {String(update.version)}</span>
        <span>{percent}%</span>
      </p>
      <div
        id="desktop-update-progress"
        className="desktop-updates__bar"
        role="progressbar"
        aria-label="Update download progress"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <span className="desktop-updates__fill" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

export const DesktopUpdatesSection = observer(function DesktopUpdatesSection({ updater }: { updater: WorkspaceUpdater | null }) {
  const ui = useUiStore();
  const update = ui.desktopUpdate;
  const phase = update?.phase ?? null;
  const describe = phase === null ? undefined : PHASE_TEXT[phase];
  const phaseText = update !== null && describe !== undefined ? describe(update) : NO_CHECK_YET;
  const busy = phase !== null && BUSY.has(phase);
  const onClick = () => {
    if (updater === null) return;
    // A held relaunch has said why in its toast; a refused one leaves the state "ready".
    const done = phase === 'ready' ? updater.restart(ui.setDesktopUpdate) : updater.check(ui.setDesktopUpdate);
    done.catch(() => {});
  };
  return (
    <section id="settings-updates" className="desktop-updates" aria-labelledby="settings-updates-heading">
      <h4 id="settings-updates-heading" className="desktop-updates__heading">
        Updates
      </h4>
      <p id="desktop-update-status" className="desktop-updates__status" role="status" aria-live="polite">
        {`Version ${appVersion}. ${phaseText}`}
      </p>
      {phase === 'downloading' && update !== null ? <DownloadProgress update={update} /> : null}
      <div className="desktop-updates__actions">
        <button
          id="desktop-update-check"
          type="button"
          className={phase === 'ready' ? 'button button--primary' : 'button'}
          disabled={busy || updater === null}
          aria-busy={busy}
          onClick={onClick}
        >
          {busy ? <span className="spinner spinner--small" aria-hidden="true" /> : null}
          {(phase !== null && BUTTON_LABEL[phase]) || 'Check for updates'}
        </button>
        <a id="desktop-update-changelog" className="desktop-updates__changelog" href={siteUrl('/changelog')} target="_blank" rel="noreferrer">
          View changelog{' '}
          <svg className="desktop-updates__external" viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" focusable="false">
            <path d="M9 2h5v5M14 2 7 9M12 9v5H2V4h5" fill="none" stroke="currentColor" strokeWidth="1.5" />
          </svg>
        </a>
      </div>
    </section>
  );
});
