// The theme: the mode a user chose ("light", "dark" or "system") and the
// light or dark look it resolves to. The device keeps a mode under
// `appearance.local`; a signed-in account's own mode, kept under
// `appearance.account.<id>`, wins over it. There is no theme of the
// service's yet, so the store is pending only until its first activation.

import { signedInAccountId } from '../account';

export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const DEVICE_MODE_KEY = 'appearance.local';
export const ACCOUNT_MODE_PREFIX = 'appearance.account.';
/** The "theme-color" meta of each look. */
export const THEME_COLORS: Record<ResolvedTheme, string> = { light: '#fafbfc', dark: '#121416' };

const DARK_QUERY = '(prefers-color-scheme: dark)';

const isMode = (value: unknown): value is ThemeMode => value === 'light' || value === 'dark' || value === 'system';

function storedMode(key: string): ThemeMode | null {
  try {
    const value = globalThis.localStorage?.getItem(key);
    return isMode(value) ? value : null;
  } catch {
    return null;
  }
}

/** The device's mode; "system" when none is stored or storage refuses. */
export const readDeviceMode = (): ThemeMode => storedMode(DEVICE_MODE_KEY) ?? 'system';

/** The account's own mode, or null when it has none. */
export const readAccountMode = (accountId: string): ThemeMode | null => storedMode(ACCOUNT_MODE_PREFIX + accountId);

/** The signed-in account whose appearance applies, or null (also while the credential store is not loaded yet). */
export function appearanceAccountId(): string | null {
  try {
    return signedInAccountId();
  } catch {
    return null;
  }
}

/** Whether the desktop prefers dark (false where the page cannot tell). */
export function prefersDark(): boolean {
  try {
    return globalThis.matchMedia?.(DARK_QUERY).matches ?? false;
  } catch {
    return false;
  }
}

/** Follows the desktop's preference; answers the function that stops. */
export function watchDarkPreference(listener: (dark: boolean) => void): () => void {
  let query: MediaQueryList | undefined;
  try {
    query = globalThis.matchMedia?.(DARK_QUERY);
  } catch {
    query = undefined;
  }
  if (query === undefined) return () => {};
  const onChange = (event: MediaQueryListEvent) => listener(event.matches);
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}

export const resolveTheme = (mode: ThemeMode, dark: boolean): ResolvedTheme => (mode === 'system' ? (dark ? 'dark' : 'light') : mode);

/** Sets the document's look: `data-theme`, its colour scheme and the "theme-color" meta. */
export function applyTheme(mode: ThemeMode, dark: boolean): ResolvedTheme {
  const theme = resolveTheme(mode, dark);
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (meta === null) {
    meta = document.createElement('meta');
    meta.name = 'theme-color';
    document.head.append(meta);
  }
  meta.content = THEME_COLORS[theme];
  return theme;
}

/** The mode that applies now: the signed-in account's own, else the device's. */
export function storedThemeMode(accountId: string | null = appearanceAccountId()): ThemeMode {
  return (accountId === null ? null : readAccountMode(accountId)) ?? readDeviceMode();
}

/** Applies the stored mode with the desktop's preference. */
export function applyStoredTheme(): void {
  applyTheme(storedThemeMode(), prefersDark());
}

export interface AppearanceSnapshot {
  mode: ThemeMode;
  accountId: string | null;
  /** True until the stored mode has been read (the first activation); `mode` is no one's choice until then. */
  pending: boolean;
}

type Listener = () => void;

/** The theme-mode store the theme root follows. */
class AppearanceStore {
  private current: AppearanceSnapshot = { mode: 'system', accountId: null, pending: true };
  private deviceMode: ThemeMode | null = null;
  private readonly listeners = new Set<Listener>();

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): AppearanceSnapshot => this.current;

  /** Switches to the account's mode (the device's when it has none); forced, the device's mode is read again. */
  activate(accountId: string | null, force = false): void {
    if (force || this.deviceMode === null) this.deviceMode = readDeviceMode();
    const mode = (accountId === null ? null : readAccountMode(accountId)) ?? this.deviceMode;
    const next = this.current;
    if (next.mode === mode && next.accountId === accountId && !next.pending) return;
    this.current = { mode, accountId, pending: false };
    for (const listener of [...this.listeners]) listener();
  }
}

export const appearanceStore = new AppearanceStore();
