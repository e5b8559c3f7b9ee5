// The app frame as the rest of the interface reaches it: the theme, toasts,
// the reload check, the UI store and its provider, the keymap, the update
// banner and the credential storage notice. The workspace screen is a part
// of its own, loaded lazily through loadWorkspaceScreen.

import { loadPart } from '../lib/lazy-part';

export {
  ACCOUNT_MODE_PREFIX,
  appearanceAccountId,
  appearanceStore,
  applyStoredTheme,
  applyTheme,
  DEVICE_MODE_KEY,
  prefersDark,
  readDeviceMode,
  resolveTheme,
  storedThemeMode,
  THEME_COLORS,
  watchDarkPreference,
  type AppearanceSnapshot,
  type ResolvedTheme,
  type ThemeMode,
} from './theme';
export { showToast, TOAST_EVENT, TOAST_MS, ToastHost } from './toast';
export { prepareReload, UPDATE_HELD, UPDATE_HELD_EVENT } from './reload';
export { UiStore, type DesktopUpdateState } from './ui-store';
export { StoreProvider, useStores, useUiStore, type Stores } from './store-provider';
export { Keymap, KeymapProvider, useShortcut } from './keymap';
export { UpdateBanner, type UpdateBannerProps } from './update-banner';
export { CredentialStorageNotice } from './credential-storage-notice';
export type { WorkspaceScreenProps, WorkspaceUpdater } from './workspace-screen';

type WorkspaceScreenPart = typeof import('./workspace-screen');

// The part's import, shared by an early ask and the screen's own; a failed
// one is forgotten, so the next ask tries again.
let screenImport: Promise<WorkspaceScreenPart> | null = null;
const importWorkspaceScreen = (): Promise<WorkspaceScreenPart> =>
  (screenImport ??= import('./workspace-screen').catch((error: unknown) => {
    screenImport = null;
    throw error;
  }));

/** The workspace screen's part, under the reload guard. */
export const loadWorkspaceScreen = () => loadPart(importWorkspaceScreen);

/**
 * Begins loading the workspace screen's part before it is drawn; answers it,
 * or null when it failed: that failure is the guard's only when the screen
 * itself asks for the part.
 */
export const preloadWorkspaceScreen = (): Promise<WorkspaceScreenPart | null> => importWorkspaceScreen().catch(() => null);
