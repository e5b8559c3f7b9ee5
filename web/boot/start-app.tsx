// Start-up: the order in which the interface comes up. The page's entry
// (web/main.tsx) calls it first thing. Nothing before the credential store
// has settled is awaited; what follows it starts with the stored account.

import { createRoot, type Root } from 'react-dom/client';
import {
  currentAccountId,
  listenForSignInLinks,
  loadCredentialStore,
  observeDesktopSession,
  reconcileDeviceRegistration,
  renewDesktopSession,
} from '../account';
import { desktopBridge } from '../bridge/desktop-bridge';
import { pageByteChannel } from '../bridge/shell/byte-channel';
import { applyStoredTheme } from '../frame';
import { beginBootTrace, startBootAliveTimer, traceBootStep } from '../lib/boot-trace';
import { installChunkReloadGuard } from '../lib/lazy-part';
import { refreshSyncMetrics, startSyncMetrics, syncErrorReportingConsent, watchErrorReportingConsent } from '../settings';
import '../styles';
import {
  entryGate,
  installSessionAccount,
  onAccountEvent,
  reconcileCatalogCopy,
  startInactiveVaultWorkers,
  startPublicationResumer,
} from '../sync';
import { AppRoot } from './app-root';
import { redeemSignInLinkWhenSafe, reloadWhenSafe } from './reload-when-safe';
import { TopLevelErrorBoundary } from './fatal-error';
import { sessionAccountOfThisDevice } from './session-account';

/** Starts the interface; `installTestHooks` is given in test builds only. */
export function startApp(installTestHooks?: () => Promise<void>): void {
  // First of all, so that a start that hangs or crashes from here on leaves its steps.
  beginBootTrace();
  // Whether large answers take the byte channel or the command scheme alone.
  traceBootStep('bytes:channel', { ready: pageByteChannel() !== null });
  applyStoredTheme();
  startBootAliveTimer();
  installChunkReloadGuard(reloadWhenSafe);
  const element = document.getElementById('root');
  const root = element === null ? null : createRoot(element);
  installSessionAccount(sessionAccountOfThisDevice);

  if (installTestHooks !== undefined) void installTestHooks();

  // Beside the keyring's load, and settled before anything reads the
  // workspace list: a list lost from local storage comes back from the
  // device's copy first. It never rejects.
  const catalogReconciled = reconcileCatalogCopy();
  // Without the host's record the interface still starts, signed out.
  void loadCredentialStore()
    .catch((error: unknown) => {
      traceBootStep('credentials.loadError', { message: String(error) });
    })
    .then(() => catalogReconciled)
    .then(() => startAccountServices(root));
}

// Once the credential store has settled, either way, so that these start with
// the stored account. They last for the life of the page.
async function startAccountServices(root: Root | null): Promise<void> {
  // A token renewed now is the one everything after this presents.
  await renewDesktopSession();
  observeDesktopSession();
  traceBootStep('boot:deviceSessionChecked');
  startSyncMetrics();
  // Before the first screen: the entry screen and the open workspace hand their publications to it.
  startPublicationResumer();
  onAccountEvent((area) => {
    if (area !== 'privacy' && area !== 'refresh') return;
    refreshSyncMetrics();
    void syncErrorReportingConsent(currentAccountId());
  });
  watchErrorReportingConsent(currentAccountId);
  // Now that the signed-in account's own mode can be read.
  applyStoredTheme();
  traceBootStep('boot:render');
  root?.render(
    <TopLevelErrorBoundary>
      <AppRoot />
    </TopLevelErrorBoundary>,
  );
  void syncErrorReportingConsent(currentAccountId());
  // Best effort, and nothing waits for it.
  void reconcileDeviceRegistration(currentAccountId());
  // The workspaces that are not open sync once the gate has decided, so the
  // opening of the active one has the start to itself. They last for the page.
  void entryGate.then(() => startInactiveVaultWorkers());
  // Links are redeemed only once the entry gate has decided.
  desktopBridge()
    .then((bridge) => listenForSignInLinks(bridge.signInLinks, redeemSignInLinkWhenSafe, entryGate))
    .catch((error: unknown) => {
      traceBootStep('signInLink.listenError', { message: String(error) });
    });
}
