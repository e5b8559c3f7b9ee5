// Downloading one of the account's workspaces into a local copy: the
// catalog entry first (with the vault and its member, so the copy is bound
// from its first record on), then the copy's store with the binding it must
// have, then passes of the sync runner, which stages the snapshot page by
// page and installs it. Only then is the copy "ready". A pass cut short by
// a passing fault (no network, a time-out, a 5xx or 429, a dropped or cut
// answer) is followed by another after the runner's back-off while the user
// waits, continuing at the page that failed; Cancel ends the wait at once. A
// download stopped half way keeps its pages: the next try of the same vault
// continues it.

import { signedInAccountId } from '../../account';
import { WorkspaceError } from '../../engine/workspace-error';
import { randomUuid } from '../../lib/random-uuid';
import { cancelBootstrap, setIntent, type BootstrapState } from '../../store/network-lease';
import { resumeWorkspaceStorage } from '../../store/projection/local-engine';
import { openWorkspaceStorage, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { flatStoreOf } from '../../store/projection/flat-engine-storage';
import {
  ACCOUNT_REASONS,
  backoffDelay,
  catalogWorkspaceStorage,
  DEVICE_FAILURE,
  holdCopy,
  isPageRunner,
  NETWORK_REASONS,
  newId,
  noteFinishedAttach,
  now,
  readWorkspaceCatalog,
  releaseOnHandOver,
  SyncRunner,
  syncErrorText,
  updateWorkspaceCatalog,
  withReadyEntry,
  workspaceEntry,
  type DownloadProgress,
  type OwnerVault,
  type PassResult,
  type WorkspaceCatalog,
} from '../../sync';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { sessionAccountOfThisDevice } from '../session-account';
import { transferFailureCause } from './transfer-failure-causes';

export const DOWNLOAD_RUNNING = 'This workspace is already downloading. Wait for that download to finish; nothing else was changed.';
export const DOWNLOAD_STOPPED = 'The download was stopped. What was downloaded so far is kept on this device; open the workspace to continue it.';
export const DOWNLOAD_SIGNED_OUT = 'Sign in to download this workspace. Nothing was downloaded.';
export const DOWNLOAD_BUSY = 'Another window is downloading this workspace. Nothing was changed here; try again when it has finished.';

const DOWNLOAD_KEPT = 'What was downloaded so far is kept on this device; open the workspace to continue it.';

/** The sentence of a download that this device, not the service, could not go on with. */
export function deviceFailureText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const what = message.trim() === '' ? 'this device could not store it.' : `this device could not store it (${message.trim().replace(/[.\s]+$/, '')}).`;
  return `The download stopped: ${what} ${DOWNLOAD_KEPT}`;
}
/** Why a download waits, when a worker of another run holds the workspace's sync. */
const HELD_ELSEWHERE = 'the workspace is being synced elsewhere.';

const downloads = new Set<string>();

/**
 * Downloads the account's workspace into a local copy and opens it with
 * `open` (by the copy's id). One download per vault at a time.
 */
export async function downloadOwnerVault(
  vault: OwnerVault,
  open: (workspaceId: string) => Promise<void>,
  onProgress: (progress: DownloadProgress) => void,
  signal: AbortSignal,
  environment: WorkspaceStorageEnvironment = catalogWorkspaceStorage(),
): Promise<void> {
  if (downloads.has(vault.id)) throw new Error(DOWNLOAD_RUNNING);
  downloads.add(vault.id);
  try {
    const { workspaceId, release } = await download(vault, onProgress, signal, environment);
    try {
      noteFinishedAttach(workspaceId);
      await open(workspaceId);
    } catch (error) {
      release();
      throw error;
    }
    // Held on until the session that opens the copy holds it: a worker's pass in between would make its first one wait.
    releaseOnHandOver(workspaceId, release);
  } finally {
    downloads.delete(vault.id);
  }
}

async function download(
  vault: OwnerVault,
  onProgress: (progress: DownloadProgress) => void,
  signal: AbortSignal,
  environment: WorkspaceStorageEnvironment,
): Promise<{ workspaceId: string; release: () => void }> {
  const accountId = signedInAccountId();
  if (accountId === null) throw new Error(DOWNLOAD_SIGNED_OUT);
  // Cancel holds from the first moment: every step before the first pass looks at the signal after it.
  const stopped = () => {
    if (signal.aborted) throw new Error(DOWNLOAD_STOPPED);
  };
  stopped();
  const workspaceId = await catalogEntryFor(vault, accountId);
  // The copy is the download's: no background worker starts on it once it is ready.
  const release = holdCopy(workspaceId);
  try {
    await fill(workspaceId, vault, accountId, stopped, onProgress, signal, environment);
  } catch (error) {
    release();
    throw error;
  }
  return { workspaceId, release };
}

async function fill(
  workspaceId: string,
  vault: OwnerVault,
  accountId: string,
  stopped: () => void,
  onProgress: (progress: DownloadProgress) => void,
  signal: AbortSignal,
  environment: WorkspaceStorageEnvironment,
): Promise<void> {
  stopped();
  const storage = await openWorkspaceStorage(workspaceId, { id: vault.id, incarnation: vault.incarnation, accountId }, environment);
  const store = flatStoreOf(storage);
  let finished = false;
  let started: { generation: string; previous: BootstrapState } | null = null;
  try {
    stopped();
    // The runner works only on a copy that syncs: the download starts syncing for
    // its pass under a generation of its own, which tells its undo whether anything changed since.
    const meta = await store.readMetadata();
    stopped();
    if (meta.intent !== 'on') {
      started = { generation: randomUuid(), previous: { intent: meta.intent, repairRequested: meta.repairRequested ?? false } };
      await setIntent(store, 'on', started.generation);
      stopped();
    }
    let shown: DownloadProgress = { loaded: 0, total: null };
    const runner = new SyncRunner({
      store,
      account: sessionAccountOfThisDevice,
      onPage: (loaded, total) => onProgress((shown = { loaded, total })),
    });
    const stop = () => runner.stop();
    signal.addEventListener('abort', stop, { once: true });
    let result: PassResult;
    try {
      // An abort between the last look and the listener would never reach it.
      stopped();
      result = await passesUntilSettled(runner, store, signal, (retrying) => onProgress({ ...shown, retrying }), () => shown.loaded);
    } finally {
      signal.removeEventListener('abort', stop);
    }
    if (signal.aborted) throw new Error(DOWNLOAD_STOPPED);
    if (result.kind === 'busy') throw new Error(DOWNLOAD_BUSY);
    if (result.kind === 'idle') throw new Error(syncErrorText(new WorkspaceError('download_required')));
    if (result.kind === 'failed') {
      if (ACCOUNT_REASONS.has(result.reason)) throw new Error(syncErrorText(new WorkspaceError(result.reason)));
      if (result.reason === DEVICE_FAILURE) throw new Error(deviceFailureText(result.error));
      throw new Error(`The download did not finish: ${transferFailureCause(result.reason)} ${DOWNLOAD_KEPT}`);
    }
    finished = true;
  } finally {
    try {
      if (!finished && started !== null) {
        // Stopped or failed: the start of syncing is undone, unless a newer change of the copy's sync state came since.
        await cancelBootstrap(store, started.generation, started.previous);
        await resumeWorkspaceStorage(storage);
      } else if (workspaceEntry(readWorkspaceCatalog(), workspaceId)?.vault?.syncIntent === 'off') {
        // The copy keeps the intent the catalog gives it.
        await setIntent(store, 'off');
      }
    } finally {
      await storage.close();
    }
  }
  await updateWorkspaceCatalog((catalog) => withReadyEntry(catalog, workspaceId));
}

// Passes until one ends in something other than a passing fault: each
// retry waits the runner's back-off for the failures in a row (counted again
// once a page came in), and the dialog is told why it waits. A lease held by
// a worker of this page answers busy at once (the download names it); one of
// another run is waited out, since it either runs out or is renewed by a run
// still at work.
async function passesUntilSettled(
  runner: SyncRunner,
  store: Pick<FlatWorkspaceStore, 'readMetadata'>,
  signal: AbortSignal,
  retrying: (cause: string) => void,
  loaded: () => number,
): Promise<PassResult> {
  let failures = 0;
  let loadedBefore = loaded();
  for (;;) {
    const result = await runner.pass();
    if (signal.aborted) return result;
    let cause: string;
    if (result.kind === 'failed' && NETWORK_REASONS.has(result.reason)) {
      cause = transferFailureCause(result.reason);
    } else if (result.kind === 'busy') {
      const { lease } = await store.readMetadata();
      if (lease != null && isPageRunner(lease.owner)) return result;
      cause = HELD_ELSEWHERE;
    } else {
      return result;
    }
    failures = loaded() > loadedBefore ? 1 : failures + 1;
    loadedBefore = loaded();
    retrying(cause);
    if (!(await waitUnlessAborted(backoffDelay(failures), signal))) return result;
  }
}

/** Resolves true after the time, or false as soon as the signal aborts. */
function waitUnlessAborted(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(false);
    const stopped = () => {
      clearTimeout(timer);
      resolve(false);
    };
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', stopped);
      resolve(true);
    }, ms);
    signal.addEventListener('abort', stopped, { once: true });
  });
}

// The copy's catalog entry: an unfinished copy of the same vault for this
// account is continued; otherwise (no copy, or a complete one being repaired)
// a new entry is made.
async function catalogEntryFor(vault: OwnerVault, accountId: string): Promise<string> {
  let chosen = '';
  await updateWorkspaceCatalog((catalog: WorkspaceCatalog) => {
    const unfinished = Object.entries(catalog.workspaces).find(
      ([, entry]) =>
        entry.deletion == null &&
        entry.initialization?.state !== 'ready' &&
        entry.vault?.remote?.id === vault.id &&
        entry.vault.remote.incarnation === vault.incarnation &&
        entry.vault.memberAccountId === accountId,
    );
    if (unfinished !== undefined) {
      chosen = unfinished[0];
      return catalog;
    }
    chosen = newId();
    const entry = {
      name: vault.name,
      vault: { remote: { id: vault.id, incarnation: vault.incarnation }, memberAccountId: accountId, syncIntent: 'on' as const },
      initialization: { state: 'downloading', startedAt: now() },
    };
    return { ...catalog, workspaces: { ...catalog.workspaces, [chosen]: entry } };
  });
  return chosen;
}
