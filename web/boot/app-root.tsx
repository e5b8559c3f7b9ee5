// The root component tree, outermost first: the theme root, the stores, the
// entry gate with the workspace session (its keymap and screen) and the
// listeners of switching beside it, and the notices that show whatever the
// gate shows.

import { lazy, Suspense, useEffect, useState } from 'react';
import { CredentialStorageNotice, KeymapProvider, loadWorkspaceScreen, StoreProvider, ToastHost } from '../frame';
import { useSync } from '../engine/sync-context';
import { SyncProvider } from '../sync';
import { reportThisDeviceContext, SignInLinkToast } from '../account';
import { AppIconFollower, desktopUpdater, ExportNotice } from './seams';
import { ThemeRoot } from './theme-root';
import { WorkspaceEntryGate } from './workspace-entry-gate';
import { NavigationErrorToast, WorkspaceNavigationListener } from './workspace-navigation-listener';
import { WorkspaceSwitchOverlay } from './workspace-switch-overlay';

type ScreenPart = Awaited<ReturnType<typeof loadWorkspaceScreen>>;

// The workspace screen's part, loaded once. It is asked for when the app view
// is first drawn, beside the opening of the workspace, so it is usually there
// before the workspace is: a screen still loading when first drawn shows the
// fallback, and React then holds the screen back until 300 ms after that
// fallback appeared.
let screenPart: Promise<ScreenPart> | null = null;
let loadedScreen: ScreenPart['WorkspaceScreen'] | null = null;

function workspaceScreenPart(): Promise<ScreenPart> {
  screenPart ??= loadWorkspaceScreen().then((part) => {
    loadedScreen = part.WorkspaceScreen;
    return part;
  });
  return screenPart;
}

const LazyWorkspaceScreen = lazy(() => workspaceScreenPart().then((part) => ({ default: part.WorkspaceScreen })));

function WorkspaceScreenPreload() {
  // A failure is the screen's to show when it is drawn.
  useEffect(() => void workspaceScreenPart().catch(() => undefined), []);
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
