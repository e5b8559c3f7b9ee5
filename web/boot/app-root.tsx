// The root component tree, outermost first: the theme root, the stores, the
// entry gate with the workspace session (its keymap and screen) and the
// listeners of switching beside it, and the notices that show whatever the
// gate shows.

import { lazy, Suspense, useEffect } from 'react';
import { CredentialStorageNotice, KeymapProvider, loadWorkspaceScreen, StoreProvider, ToastHost } from '../frame';
import { useSync } from '../engine/sync-context';
import { SyncProvider } from '../sync';
import { reportThisDeviceContext, SignInLinkToast } from '../account';
import { AppIconFollower, desktopUpdater, ExportNotice } from './seams';
import { ThemeRoot } from './theme-root';
import { WorkspaceEntryGate } from './workspace-entry-gate';
import { NavigationErrorToast, WorkspaceNavigationListener } from './workspace-navigation-listener';
import { WorkspaceSwitchOverlay } from './workspace-switch-overlay';

const WorkspaceScreen = lazy(() => loadWorkspaceScreen().then((part) => ({ default: part.WorkspaceScreen })));

/** The workspace screen of the open workspace, built afresh for each workspace opened. */
export function KeyedWorkspaceScreen() {
  const { workspaceId } = useSync();
  // A workspace is ready: this installation's row learns its platform and version (nothing without a usable token).
  useEffect(() => void reportThisDeviceContext(), [workspaceId]);
  return (
    <Suspense
      fallback={
        <main className="workspace-status" aria-busy="true">
          <p role="status">Opening your workspace…</p>
        </main>
      }
    >
      <WorkspaceScreen key={workspaceId} updater={desktopUpdater}>
        <AppIconFollower />
      </WorkspaceScreen>
    </Suspense>
  );
}

export function AppRoot() {
  return (
    <ThemeRoot>
      <StoreProvider>
        <WorkspaceEntryGate>
          <SyncProvider>
            <KeymapProvider>
              <KeyedWorkspaceScreen />
            </KeymapProvider>
          </SyncProvider>
          <WorkspaceNavigationListener />
          <WorkspaceSwitchOverlay />
        </WorkspaceEntryGate>
        <SignInLinkToast />
        <ExportNotice />
        <CredentialStorageNotice />
        <NavigationErrorToast />
        <ToastHost />
      </StoreProvider>
    </ThemeRoot>
  );
}
