// Keeps the document's look and the window's theme on the mode that applies:
// the signed-in account's, else the device's, and the desktop's preference
// for "system".

import { useEffect, useSyncExternalStore, type ReactNode } from 'react';
import { AUTH_CHANGED_EVENT, SESSION_KEYS, VAULT_ACCOUNT_CHANGED_EVENT } from '../account';
import { setWindowTheme } from '../bridge/shell/window';
import { appearanceAccountId, appearanceStore, applyTheme, prefersDark, watchDarkPreference } from '../frame';
import { traceFailure } from '../lib/boot-trace';
import { onAccountEvent } from '../sync';

const APPEARANCE_PREFIX = 'appearance.';

function activate(force = false): void {
  appearanceStore.activate(appearanceAccountId(), force);
}

export function ThemeRoot({ children }: { children: ReactNode }) {
  const { mode, pending } = useSyncExternalStore(appearanceStore.subscribe, appearanceStore.snapshot);

  useEffect(() => {
    // Before the stored mode is known, "system" is nobody's choice: asking the
    // desktop for it would read the settings portal for nothing, and the page
    // keeps the theme start-up applied.
    if (pending) return;
    applyTheme(mode, prefersDark());
    setWindowTheme(mode === 'system' ? null : mode).catch((error: unknown) => traceFailure('theme:windowThemeFailed', error));
    return watchDarkPreference((dark) => applyTheme(mode, dark));
  }, [mode, pending]);

  useEffect(() => {
    activate();
    const onEvent = () => activate();
    const onVisible = () => {
      if (document.visibilityState === 'visible') activate();
    };
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key.startsWith(APPEARANCE_PREFIX)) activate(true);
      else if (SESSION_KEYS.includes(event.key)) activate();
    };
    const events = [AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT, 'online'];
    for (const name of events) window.addEventListener(name, onEvent);
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('storage', onStorage);
    const stopAccountEvents = onAccountEvent((area) => {
      if (area === 'appearance' || area === 'refresh') activate();
    });
    return () => {
      for (const name of events) window.removeEventListener(name, onEvent);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('storage', onStorage);
      stopAccountEvents();
    };
  }, []);

  return <>{children}</>;
}
