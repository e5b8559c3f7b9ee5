// Start-up: the order in which the interface comes up. The page's entry
// (web/main.tsx) calls it first thing; everything the app composes is
// reached from here.

import { createRoot } from 'react-dom/client';
import { currentAccountId, loadCredentialStore, observeDesktopSession, reconcileDeviceRegistration, renewDesktopSession } from '../account';
import { beginBootTrace, startBootAliveTimer, traceBootStep } from '../lib/boot-trace';
import { StartupPlaceholder } from './startup-placeholder';

/** Starts the interface; `installTestHooks` is given in test builds only. */
export function startApp(installTestHooks?: () => Promise<void>): void {
  // First of all, so that a start that hangs or crashes from here on leaves its steps.
  beginBootTrace();
  startBootAliveTimer();

  if (installTestHooks !== undefined) void installTestHooks();

  const element = document.getElementById('root');
  if (element) createRoot(element).render(<StartupPlaceholder />);

  // Without the host's record the interface still starts, signed out.
  void loadCredentialStore()
    .catch((error: unknown) => {
      traceBootStep('credentials.loadError', { message: String(error) });
    })
    .then(startAccountServices);
}

// Once the credential store has settled, either way, so that these start with
// the stored account.
async function startAccountServices(): Promise<void> {
  // A token renewed now is the one everything after this presents.
  await renewDesktopSession();
  observeDesktopSession();
  traceBootStep('boot:deviceSessionChecked');
  // After the app is rendered: best effort, and nothing waits for it.
  void reconcileDeviceRegistration(currentAccountId());
}
