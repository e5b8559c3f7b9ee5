// The workspaces that are not open keep syncing: every other copy on this
// device that is bound to the signed-in account, complete ("ready") and
// syncing gets a sync runner of its own, with the same pull, delivery,
// leases and fencing as the open workspace's, but no engine: nothing is on
// screen to refresh. The set follows the catalog (a copy becoming ready,
// open, switched off or removed), the account (signed out, another account)
// and the page (hidden, gone). Copies still being published are left to
// their own owner.
//
// Pacing: a copy with edits queued is delivered to at once and at the open
// workspace's pace; one with nothing queued is pulled every
// BACKGROUND_PASS_INTERVAL_MS. Focus and the network coming back wake only
// the workers with a queue, so many workspaces never mean a burst of passes.
//
// Nothing here ever waits for a worker: stopping one aborts its pass, which
// writes nothing after its current step, and its store is closed once that
// step has ended. The lease keeps a stopping worker and the session that
// opens its copy from talking to the service at once.

import type { EngineStorage } from '../../engine/engine-storage';
import { traceFailure } from '../../lib/boot-trace';
import { fenceNetwork } from '../../store/network-lease';
import { openWorkspaceStorage, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { flatStoreOf } from '../../store/projection/flat-engine-storage';
import { catalogWorkspaceStorage } from '../catalog/catalog-workspace-storage';
import {
  CATALOG_KEY,
  memberAccountOf,
  onWorkspaceCatalogChange,
  readWorkspaceCatalog,
  type WorkspaceCatalog,
  type WorkspaceCatalogEntry,
} from '../catalog/workspace-catalog';
import { SyncRunner } from '../runner/sync-runner';
import { sessionAccount, type SessionAccount } from '../session/session-account';

/** How often a copy that is not open and has nothing queued asks for the vault's changes. */
export const BACKGROUND_PASS_INTERVAL_MS = 30_000;

/** The window event the account raises after a sign-in, a sign-out or another window's change. */
const AUTH_CHANGED_EVENT = 'kest:auth-changed';

export interface InactiveVaultWorkersOptions {
  /** The signed-in account; the one start-up installed unless given. */
  account?: SessionAccount;
  /** Where the copies are opened; the real catalog on the host's databases unless given. */
  environment?: WorkspaceStorageEnvironment;
  /** The page whose visibility, focus and network the workers follow. */
  page?: Window;
  /** The pause of a worker with nothing queued. */
  intervalMs?: number;
}

interface VaultWorker {
  accountId: string;
  vaultId: string;
  storage: EngineStorage;
  runner: SyncRunner;
}

/** Whether the entry is a copy a worker runs on for the account (the open one aside). */
function isWorkerCopy(entry: WorkspaceCatalogEntry, accountId: string): boolean {
  return (
    entry.deletion == null &&
    entry.vault?.remote !== undefined &&
    entry.vault.syncIntent !== 'off' &&
    memberAccountOf(entry) === accountId &&
    entry.initialization?.state === 'ready'
  );
}

export class InactiveVaultWorkers {
  private readonly account: () => SessionAccount;
  private readonly environment: WorkspaceStorageEnvironment;
  private readonly page: Window;
  private readonly intervalMs: number;
  private readonly workers = new Map<string, VaultWorker>();
  private readonly stops: (() => void)[] = [];
  private started = false;
  private reconciling: Promise<void> | null = null;
  private reconcileAgain = false;

  constructor(options: InactiveVaultWorkersOptions = {}) {
    const { account } = options;
    this.account = account === undefined ? sessionAccount : () => account;
    this.environment = options.environment ?? catalogWorkspaceStorage();
    this.page = options.page ?? window;
    this.intervalMs = options.intervalMs ?? BACKGROUND_PASS_INTERVAL_MS;
  }

  /** Follows the catalog, the account and the page, and starts the workers that are due. */
  start(): void {
    if (this.started) return;
    this.started = true;
    const reconcile = () => void this.reconcile();
    const onStorage = (event: StorageEvent) => {
      if (event.key === null || event.key === CATALOG_KEY) reconcile();
    };
    const onVisibility = () => {
      // A hidden window gives the vaults up to the windows still shown, as the open workspace's session does.
      if (this.page.document.visibilityState === 'hidden') void this.stopAll({ fence: true });
      else reconcile();
    };
    const wakeQueued = () => this.wakeQueued();
    const onPageHide = () => void this.stopAll();
    this.stops.push(onWorkspaceCatalogChange(reconcile));
    // Every sign-out runs the session-end hooks, whichever screen it started on;
    // it goes on once the aborted passes have ended.
    this.stops.push(this.account().onSessionEnd(() => this.stopAll()));
    this.page.addEventListener('storage', onStorage);
    this.page.addEventListener(AUTH_CHANGED_EVENT, reconcile);
    this.page.addEventListener('focus', wakeQueued);
    this.page.addEventListener('online', wakeQueued);
    this.page.addEventListener('pagehide', onPageHide);
    this.page.document.addEventListener('visibilitychange', onVisibility);
    this.stops.push(() => {
      this.page.removeEventListener('storage', onStorage);
      this.page.removeEventListener(AUTH_CHANGED_EVENT, reconcile);
      this.page.removeEventListener('focus', wakeQueued);
      this.page.removeEventListener('online', wakeQueued);
      this.page.removeEventListener('pagehide', onPageHide);
      this.page.document.removeEventListener('visibilitychange', onVisibility);
    });
    reconcile();
  }

  /** Stops every worker and stops following; nothing waits for the passes under way. */
  stop(): void {
    this.started = false;
    for (const stop of this.stops.splice(0)) stop();
    void this.stopAll();
  }

  /** The copies that have a worker now. */
  ids(): string[] {
    return [...this.workers.keys()];
  }

  /**
   * Starts and stops workers to match the catalog, the account and the page.
   * One runs at a time (a call meanwhile runs it again after), so no copy is
   * opened twice.
   */
  reconcile(): Promise<void> {
    // Stopping never waits for a reconciliation under way: a copy being opened or removed must not meet its worker.
    this.stopUndue();
    if (this.reconciling !== null) {
      this.reconcileAgain = true;
      return this.reconciling;
    }
    const run = (async () => {
      do {
        this.reconcileAgain = false;
        await this.reconcileOnce().catch((error: unknown) => traceFailure('sync:workersFailed', error));
      } while (this.reconcileAgain && this.started);
    })().finally(() => {
      this.reconciling = null;
    });
    this.reconciling = run;
    return run;
  }

  private stopUndue(): Map<string, { accountId: string; vaultId: string }> {
    const due = this.dueCopies();
    for (const [id, worker] of this.workers) {
      const copy = due.get(id);
      if (copy?.accountId !== worker.accountId || copy.vaultId !== worker.vaultId) void this.stopWorker(id);
    }
    return due;
  }

  private async reconcileOnce(): Promise<void> {
    const due = this.stopUndue();
    const openings = [...due].filter(([id]) => !this.workers.has(id)).map(([id, copy]) => this.openWorker(id, copy));
    await Promise.all(openings);
  }

  // The copies that should have a worker now, with their account and vault.
  private dueCopies(): Map<string, { accountId: string; vaultId: string }> {
    const due = new Map<string, { accountId: string; vaultId: string }>();
    const accountId = this.account().signedInAccountId();
    if (!this.started || accountId === null || this.page.document.visibilityState === 'hidden') return due;
    let catalog: WorkspaceCatalog;
    try {
      catalog = readWorkspaceCatalog();
    } catch (error) {
      // Nothing is started on a list that cannot be read; what runs stops.
      traceFailure('sync:workersCatalogUnreadable', error);
      return due;
    }
    for (const [id, entry] of Object.entries(catalog.workspaces)) {
      if (id === catalog.active || !isWorkerCopy(entry, accountId)) continue;
      due.set(id, { accountId, vaultId: entry.vault!.remote!.id });
    }
    return due;
  }

  private async openWorker(id: string, copy: { accountId: string; vaultId: string }): Promise<void> {
    let storage: EngineStorage | null = null;
    try {
      storage = await openWorkspaceStorage(id, undefined, this.environment);
      const store = flatStoreOf(storage);
      const meta = await store.readMetadata();
      // Only a copy bound to this vault for this account, with sync on; a publication is not ours.
      const syncs = meta.mode === 'bound' && meta.intent === 'on' && meta.binding?.accountId === copy.accountId && meta.binding.id === copy.vaultId;
      // The catalog, the account or the page may have changed while the store opened.
      const still = this.dueCopies().get(id);
      if (!syncs || still?.accountId !== copy.accountId || still.vaultId !== copy.vaultId) return;
      const runner = new SyncRunner({
        store,
        account: this.account(),
        intervalMs: this.intervalMs,
        onPass: (result) => {
          // Sync switched off (or the binding gone) in the store itself: the copy is no longer ours.
          if (result.kind === 'idle') this.stopWorker(id);
        },
      });
      this.workers.set(id, { ...copy, storage, runner });
      storage = null;
      runner.start();
    } catch (error) {
      traceFailure('sync:workerOpenFailed', error, { workspaceId: id });
    } finally {
      if (storage !== null) await storage.close().catch((error: unknown) => traceFailure('sync:workerCloseFailed', error));
    }
  }

  // Answers when the aborted pass has ended (the store is closed after that, on its own).
  private stopWorker(id: string, fence = false): Promise<void> {
    const worker = this.workers.get(id);
    if (worker === undefined) return Promise.resolve();
    this.workers.delete(id);
    const { runner, storage } = worker;
    const passed = (runner.current ?? Promise.resolve()).then(() => undefined);
    runner.stop();
    void passed
      .then(() => (fence ? fenceNetwork(flatStoreOf(storage)) : undefined))
      .catch((error: unknown) => traceFailure('sync:fenceFailed', error))
      .finally(() => storage.close().catch((error: unknown) => traceFailure('sync:workerCloseFailed', error)));
    return passed;
  }

  private async stopAll({ fence = false } = {}): Promise<void> {
    await Promise.all([...this.workers.keys()].map((id) => this.stopWorker(id, fence)));
  }

  private wakeQueued(): void {
    for (const { runner } of this.workers.values()) {
      void runner.hasQueuedEntries().then(
        (queued) => {
          if (queued) runner.wake();
        },
        (error: unknown) => traceFailure('sync:workerWakeFailed', error),
      );
    }
  }
}

/** Starts the page's workers; answers the function that stops them. */
export function startInactiveVaultWorkers(options?: InactiveVaultWorkersOptions): () => void {
  const workers = new InactiveVaultWorkers(options);
  workers.start();
  return () => workers.stop();
}
