// The open workspace's main screen, loaded lazily: its name, its actions
// (ticked, renamed and deleted in place, a new one typed into the field at
// the top), undo and redo from the keyboard, the switch back to the entry
// screen and the offer of an installed update. A read-only workspace shows
// the same list with every control disabled and says why; so does a screen
// a sign-out holds until it can be left.

import { observer } from 'mobx-react-lite';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useSync } from '../engine/sync-context';
import { wasTakenBack } from '../engine/workspace-engine';
import { accountSettingsPages, heldSignOut } from '../account';
import { openEntryScreen, syncErrorText } from '../sync';
import { ExportSection } from '../export';
import { SettingsScreen, SYNC_DIAGNOSTICS_PAGE_ID } from '../settings';
import { Actions } from './action-list';
import { useShortcut } from './keymap';
import { useUiStore } from './store-provider';
import type { WorkspaceUpdater } from './workspace-updater';
import { UpdateBanner } from './update-banner';
import { DesktopUpdatesSection } from './desktop-updates-section';
import { WorkspaceNotices } from './workspace-notices';

export type { WorkspaceUpdater } from './workspace-updater';

export interface WorkspaceScreenProps {
  /** The desktop update controller, once there is one. */
  updater?: WorkspaceUpdater | null;
  /** Mounted with the screen (the window icon's follower, for one). */
  children?: ReactNode;
}

const TAKEN_BACK = 'Your last edit could not be saved, so it is no longer shown.';
const READ_ONLY_LINE = 'This workspace is read-only here: sign in to its account to edit it. What it holds is kept as it is.';

export const WorkspaceScreen = observer(function WorkspaceScreen({ updater = null, children }: WorkspaceScreenProps) {
  const { name, engine, root, bound } = useSync();
  const ui = useUiStore();
  const [error, setError] = useState<string | null>(null);
  // The settings show in place of the actions, which stay mounted (a draft
  // typed into the new-action field is still there on the way back).
  const [settingsOpen, setSettingsOpen] = useState(false);
  // The page the settings open on; a notice opens them on the sync diagnostics.
  const [settingsPage, setSettingsPage] = useState<string | undefined>(undefined);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const settingsWereOpen = useRef(false);
  const readOnly = engine.readOnly;
  // Signed out while something here could not be left: said above the settings and the actions alike.
  const held = heldSignOut();
  const heldLine =
    held === null ? null : (
      <p className="workspace-screen__held" role="status">
        {held}
      </p>
    );

  // Back from the settings, the keyboard's place is the button that opened them.
  useEffect(() => {
    if (settingsWereOpen.current && !settingsOpen) settingsButton.current?.focus();
    settingsWereOpen.current = settingsOpen;
  }, [settingsOpen]);

  useEffect(() => {
    updater?.launch(ui.setDesktopUpdate);
  }, [updater, ui]);

  // Every edit reports its refusal in one line; the tables already show what
  // storage has. One function for the screen's life, so an edit re-renders
  // its own row only, never the rows' props.
  // A workspace not in an account has nothing to download again: its sentences say so.
  const local = !bound;
  const run = useCallback(
    (edit: () => Promise<unknown>) => {
      setError(null);
      edit().catch((failure: unknown) => {
        const text = syncErrorText(failure, { local });
        setError(wasTakenBack(failure) ? `${TAKEN_BACK} ${text}` : text);
      });
    },
    [local],
  );
  // A read-only workspace says so once, in its line; the keys then do nothing.
  useShortcut('ctrl+z', () => {
    if (!engine.readOnly) run(() => engine.undo());
  });
  useShortcut('ctrl+shift+z', () => {
    if (!engine.readOnly) run(() => engine.redo());
  });

  const update = ui.desktopUpdate;
  const version = update?.version;
  return (
    // Marked as the open workspace's: while the account is being deleted it goes inert.
    <div className="workspace-screen" data-vault-workspace="">
      <header className="workspace-screen__header">
        <h1 className="workspace-screen__name">{name === '' ? 'Untitled workspace' : name}</h1>
        <div className="workspace-screen__tools">
          {settingsOpen ? null : (
            <button
              ref={settingsButton}
              type="button"
              className="button workspace-screen__settings"
              onClick={() => {
                setSettingsPage(undefined);
                setSettingsOpen(true);
              }}
            >
              Settings
            </button>
          )}
          <button type="button" className="button workspace-screen__switch" onClick={openEntryScreen}>
            Switch workspace
          </button>
        </div>
      </header>
      <WorkspaceNotices
        onShowDiagnostics={() => {
          setSettingsPage(SYNC_DIAGNOSTICS_PAGE_ID);
          setSettingsOpen(true);
        }}
      />
      {settingsOpen ? (
        <main className="workspace-screen__body">
          {heldLine}
          <SettingsScreen
            initialPage={settingsPage}
            onClose={() => setSettingsOpen(false)}
            generalSections={
              <>
                <ExportSection />
                <DesktopUpdatesSection updater={updater} />
              </>
            }
            pages={accountSettingsPages}
          />
        </main>
      ) : null}
      <main className="workspace-screen__body" hidden={settingsOpen}>
        {settingsOpen ? null : heldLine}
        {readOnly ? (
          <p className="workspace-screen__read-only" role="status">
            {READ_ONLY_LINE}
          </p>
        ) : null}
        {error !== null ? (
          <p className="workspace-screen__error" role="alert">
            {error}
          </p>
        ) : null}
        <Actions table={root.table('actions')} engine={engine} disabled={readOnly} run={run} />
      </main>
      {children}
      <UpdateBanner
        available={update?.phase === 'ready'}
        message={typeof version === 'string' ? `Halvane ${version} is ready.` : 'A new version is available.'}
        label="Restart now"
        onRelaunch={() => updater?.restart(ui.setDesktopUpdate)}
      />
    </div>
  );
});
