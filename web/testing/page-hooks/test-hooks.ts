// Test builds only: what the end-to-end tests reach from page script. The
// entry imports this module only when the build is a test build.
import { desktopBridge } from '../../bridge/desktop-bridge';
import { credentialStore } from '../../account/active-credential-store';
import { NativeCredentialStore } from '../../account/credential-store';
// The account session and the service layer, for the sign-in checks against the service stub.
import * as accountSession from '../../account/account-session';
import { fetchAuthToken, requestServerSignOut } from '../../account/browser-session';
import { resolveSignIn } from '../../account/resolve-sign-in';
import * as deviceSession from '../../account/device-session';
import * as passwordSignIn from '../../account/password-sign-in';
import { desktopChallengeDependencies, runPasswordChallenge } from '../../account/password-challenge';
import * as accountSwitch from '../../account/account-switch';
import { accountCredential, isSigningOut } from '../../account/credential-generation';
import { isSignedOutFlag } from '../../account/signed-out-flag';
import { reconcileDeviceRegistration } from '../../account/device-registration';
import { appVersion } from '../../onboarding';
import { apiFetch, deliverAccountEvent, onBeforeWorkspaceSwitch, RpcClient } from '../../sync';
// The flat-v1 store on the host's workspace database, for the storage checks and benchmarks.
import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { putWrite } from '../../store/backend/workspace-backend';
import { pending } from '../../store/outbox/local-write';
import { fullHydrationCount } from '../../store/projection/workspace-hydration';
import { runNativeWorkspaceBackendContract, WORKSPACE_BACKEND_CONTRACT } from '../contracts/workspace-backend-contract';
// write() against a bare change() on a large bound workspace (bench/write.mjs).
import * as writeBench from '../bench/write-bench';

const workspaceStoreHooks = {
  createDesktopWorkspaceBackend,
  FlatWorkspaceStore,
  putWrite,
  pendingEntries: pending,
  // Full hydrations of this page (tests/e2e/vault-sync.test.mjs tells partial refreshes by it).
  fullHydrationCount,
  runNativeWorkspaceBackendContract,
  workspaceContractCases: WORKSPACE_BACKEND_CONTRACT.map((contractCase) => contractCase.name),
  writeBench,
  // Loaded on first use: the engine session (tests/e2e/engine.test.mjs), the hydration benchmark (bench/hydration.mjs),
  // the workspace lifecycle (tests/e2e/workspace-lifecycle.test.mjs) and the opening benchmark (bench/workspace-open.mjs).
  engineSession: () => import('./engine-session'),
  hydrationBench: () => import('../bench/hydration-bench'),
  workspaceLifecycle: () => import('./workspace-lifecycle'),
  openBench: () => import('../bench/open-bench'),
  // The app root's load and edit figures (bench/app-root.mjs).
  appRootBench: () => import('../bench/app-root-bench'),
  // The entry screen's refresh benchmark (bench/entry-refresh.mjs).
  entryBench: () => import('../bench/entry-bench'),
  // The local export against JSON.stringify and a bare save of the same rows (bench/export.mjs).
  exportBench: () => import('../bench/export-bench'),
  // The download and publication in the app against their bare requests and commits (bench/sync-app.mjs).
  syncAppBench: () => import('../bench/sync-app-bench'),
};

const accountHooks = {
  account: {
    ...accountSession,
    ...deviceSession,
    ...passwordSignIn,
    ...accountSwitch,
    fetchAuthToken,
    requestServerSignOut,
    resolveSignIn,
    reconcileDeviceRegistration,
    appVersion,
    runPasswordChallenge,
    desktopChallengeDependencies,
    accountCredential,
    isSigningOut,
    isSignedOutFlag,
  },
  // deliverAccountEvent: what the account events channel will call, for the pages that follow it (tests/e2e/account-pages.test.mjs).
  service: { apiFetch, RpcClient, deliverAccountEvent },
  // The password sign-in form over the page (tests/e2e/password-sign-in.test.mjs), loaded on first use.
  signInForm: () => import('./sign-in-form'),
};

// An open editor that cannot save, as the switch guards meet it, until it is
// said to have saved (tests/e2e/account-pages.test.mjs holds a sign-out with
// it); or one still saving, which holds a switch under way until it is said
// to have saved (tests/e2e/service-deadlines.test.mjs).
let unsavedEditor: (() => void) | null = null;
const switchGuardHooks = {
  editorCannotSave(message: string) {
    unsavedEditor?.();
    unsavedEditor = onBeforeWorkspaceSwitch(() => Promise.reject(new Error(message)));
  },
  editorStillSaving() {
    unsavedEditor?.();
    let saved: () => void = () => {};
    const saving = new Promise<void>((resolve) => (saved = resolve));
    const remove = onBeforeWorkspaceSwitch(() => saving);
    unsavedEditor = () => {
      remove();
      saved();
    };
  },
  editorSaved() {
    unsavedEditor?.();
    unsavedEditor = null;
  },
};

export const testHooks = {
  desktopBridge,
  credentialStore,
  NativeCredentialStore,
  ...workspaceStoreHooks,
  ...accountHooks,
  switchGuards: switchGuardHooks,
};

declare global {
  interface Window {
    __HALVANE_TEST__?: typeof testHooks;
  }
}

export function installTestHooks(): void {
  window.__HALVANE_TEST__ = testHooks;
}
