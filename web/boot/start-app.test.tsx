// The start-up order as the calls it makes, with every service it starts
// standing in as a recorder: nothing before the credential store is awaited,
// the rest runs after it settled either way, and a failing step is traced
// without stopping the ones after it.
import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: string[] = [];
const behaviour = { credentialsFail: false, listenerFails: false };
const record =
  (name: string, answer?: () => unknown) =>
  (...args: unknown[]) => {
    calls.push(args.length > 0 && typeof args[0] === 'string' ? `${name} ${args[0]}` : name);
    return answer?.();
  };

vi.mock('react-dom/client', () => ({
  createRoot: record('createRoot', () => ({ render: record('render') })),
}));
vi.mock('../lib/boot-trace', () => ({
  beginBootTrace: record('beginBootTrace'),
  startBootAliveTimer: record('startBootAliveTimer'),
  traceBootStep: (step: string, detail?: Record<string, unknown>) =>
    calls.push(detail === undefined ? `trace ${step}` : `trace ${step} ${JSON.stringify(detail)}`),
}));
vi.mock('../lib/lazy-part', () => ({ installChunkReloadGuard: record('installChunkReloadGuard') }));
vi.mock('../frame', () => ({ applyStoredTheme: record('applyStoredTheme'), prepareReload: async () => true }));
vi.mock('../account', () => ({
  currentAccountId: () => 'ada',
  loadCredentialStore: record('loadCredentialStore', () => (behaviour.credentialsFail ? Promise.reject(new Error('no host')) : Promise.resolve())),
  renewDesktopSession: record('renewDesktopSession', () => new Promise((resolve) => setTimeout(resolve, 5))),
  observeDesktopSession: record('observeDesktopSession'),
  reconcileDeviceRegistration: record('reconcileDeviceRegistration', () => Promise.resolve()),
  listenForSignInLinks: record('listenForSignInLinks', () => (behaviour.listenerFails ? Promise.reject(new Error('no links')) : Promise.resolve())),
  redeemSignInLink: record('redeemSignInLink'),
}));
vi.mock('../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ signInLinks: {} }) }));
vi.mock('../settings', () => ({
  startSyncMetrics: record('startSyncMetrics'),
  refreshSyncMetrics: record('refreshSyncMetrics'),
  syncErrorReportingConsent: record('syncErrorReportingConsent', () => Promise.resolve()),
  watchErrorReportingConsent: record('watchErrorReportingConsent'),
}));
vi.mock('../sync', () => ({
  entryGate: Promise.resolve(),
  installSessionAccount: record('installSessionAccount'),
  onAccountEvent: record('onAccountEvent'),
  // Slower than the credential store: what follows waits for both.
  reconcileCatalogCopy: record('reconcileCatalogCopy', () => new Promise((resolve) => setTimeout(() => resolve(calls.push('catalogReconciled')), 10))),
  startPublicationResumer: record('startPublicationResumer'),
  startInactiveVaultWorkers: record('startInactiveVaultWorkers'),
}));
vi.mock('./app-root', () => ({ AppRoot: () => null }));
vi.mock('./session-account', () => ({ sessionAccountOfThisDevice: {} }));

const { startApp } = await import('./start-app');

beforeEach(() => {
  calls.length = 0;
  document.body.innerHTML = '<div id="root"></div>';
});

const settled = () => new Promise((resolve) => setTimeout(resolve, 30));

describe('startApp', () => {
  it.each([
    { name: 'in its order', credentialsFail: false, listenerFails: false },
    { name: 'past a credential store that cannot load and a listener that cannot start', credentialsFail: true, listenerFails: true },
  ])('starts $name', async ({ credentialsFail, listenerFails }) => {
    Object.assign(behaviour, { credentialsFail, listenerFails });
    startApp(async () => void calls.push('installTestHooks'));
    // Nothing before the credential store is awaited.
    const synchronous = [...calls];
    await settled();
    expect(synchronous).toEqual([
      'beginBootTrace',
      // No byte channel in this page: every command takes the scheme alone.
      'trace bytes:channel {"ready":false}',
      'applyStoredTheme',
      'startBootAliveTimer',
      'installChunkReloadGuard',
      'createRoot',
      'installSessionAccount',
      'installTestHooks',
      'reconcileCatalogCopy',
      'loadCredentialStore',
    ]);
    expect(calls.slice(synchronous.length)).toEqual([
      ...(credentialsFail ? ['trace credentials.loadError {"message":"Error: no host"}'] : []),
      'catalogReconciled',
      'renewDesktopSession',
      'observeDesktopSession',
      'trace boot:deviceSessionChecked',
      'startSyncMetrics',
      'startPublicationResumer',
      'onAccountEvent',
      'watchErrorReportingConsent',
      'applyStoredTheme',
      'trace boot:render',
      'render',
      'syncErrorReportingConsent ada',
      'reconcileDeviceRegistration ada',
      'startInactiveVaultWorkers',
      'listenForSignInLinks',
      ...(listenerFails ? ['trace signInLink.listenError {"message":"Error: no links"}'] : []),
    ]);
  });
});
