// The root component tree, outermost first: the theme root, the stores, the
// entry gate with the workspace session (its keymap and screen) and the
// listeners of switching beside it, and the notices that show whatever the
// gate shows.

import { lazy, Suspense, useEffect, useState, type ComponentProps, type ComponentType } from 'react';
import { CredentialStorageNotice, KeymapProvider, loadWorkspaceScreen, preloadWorkspaceScreen, StoreProvider, ToastHost } from '../frame';
import { useSync } from '../engine/sync-context';
import { SyncProvider } from '../sync';
import { reportThisDeviceContext, SignInLinkToast } from '../account';
import { AppIconFollower, desktopUpdater, ExportNotice } from './seams';
import { ThemeRoot } from './theme-root';
import { WorkspaceEntryGate } from './workspace-entry-gate';
import { NavigationErrorToast, WorkspaceNavigationListener } from './workspace-navigation-listener';
import { WorkspaceSwitchOverlay } from './workspace-switch-overlay';

// The workspace screen's part is asked for when the app view is first drawn,
// beside the opening of the workspace, so it is usually there before the
// workspace is: a screen still loading when first drawn shows the fallback,
// and React then holds the screen back until 300 ms after that fallback
// appeared.
let loadedScreen: ComponentType<ComponentProps<typeof LazyWorkspaceScreen>> | null = null;

const LazyWorkspaceScreen = lazy(() => loadWorkspaceScreen().then((part) => ({ default: part.WorkspaceScreen })));

function WorkspaceScreenPreload() {
  useEffect(() => {
    void preloadWorkspaceScreen().then((part) => {
      if (part !== null) loadedScreen ??= part.WorkspaceScreen;
    });
  }, []);
  return null;
}

/** The workspace screen of the open workspace, built afresh for each workspace opened. */
export function KeyedWorkspaceScreen() {
  const { workspaceId } = useSync();
  // One component type for this screen's life: a change of type would draw it anew.
  const [WorkspaceScreen] = useState(() => loadedScreen ?? LazyWorkspaceScreen);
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
          <WorkspaceScreenPreload />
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
