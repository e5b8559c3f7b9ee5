// The workspaces that are not open keep syncing: every copy on this device
// that no session holds (held-copies.ts), is bound to the signed-in account,
// complete ("ready") and syncing gets a sync runner of its own, with the same
// pull, delivery, leases and fencing as the open workspace's, but no engine:
// nothing is on screen to refresh. The catalog's active copy is one of them
// while the entry screen shows, since no session holds it then. The set
// follows the catalog (a copy becoming ready, switched off or removed), the
// holds (a session opening a copy, or closing it), the account (signed out,
// another account) and the page (hidden, shown, gone). Copies still being
// published are left to their own owner.
//
// Pacing: a copy with edits queued is delivered to at once and at the open
// workspace's pace; one with nothing queued is pulled every
// BACKGROUND_PASS_INTERVAL_MS, the first passes of the workers started
// together spread over that pace. At most WORKER_PASS_SLOTS passes run at
// once. A hidden page pauses the workers (a pass under way is cut off and its
// copy fenced); shown again, a worker passes at once only when its pass is
// due or its copy has edits queued, and otherwise keeps its pace. Focus and
// the network coming back wake only the workers with a queue, so many
// workspaces never mean a burst of passes.
//
// Stopping a worker aborts its pass, which writes nothing after its current
// step, and its store is closed once that step has ended; `workerSettled`
// lets a removal wait for that before it deletes the copy. The lease keeps a
// stopping worker and the session that opens its copy from talking to the
// service at once. A worker whose copy's file has gone stops without reading
// it again (a read would make the file anew).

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
import { isHeldCopy, onHeldCopiesChange } from './held-copies';
import { sessionAccount, type SessionAccount } from '../session/session-account';

/** How often a copy that is not open and has nothing queued asks for the vault's changes. */
export const BACKGROUND_PASS_INTERVAL_MS = 30_000;

/** How many passes of background workers may run at once. */
export const WORKER_PASS_SLOTS = 2;

// Every worker of the page that is opening or stopping, by copy: what a removal waits for.
const settling = new Map<string, Set<Promise<void>>>();

/** Settles once every worker of the copy that is opening or stopping has ended its step and closed its store. */
export async function workerSettled(workspaceId: string): Promise<void> {
  await Promise.all([...(settling.get(workspaceId) ?? [])]);
}

function noteSettling(workspaceId: string, done: Promise<void>): void {
  let set = settling.get(workspaceId);
  if (set === undefined) settling.set(workspaceId, (set = new Set()));
  set.add(done);
  void done.finally(() => {
    set.delete(done);
    if (set.size === 0 && settling.get(workspaceId) === set) settling.delete(workspaceId);
  });
}

/** A few slots that passes wait for in turn; a pass stopped while it waits leaves the line. */
class PassSlots {
  private free: number;
  private readonly waiting: (() => void)[] = [];

  constructor(count: number) {
    this.free = count;
  }

  async take(signal: AbortSignal): Promise<() => void> {
    signal.throwIfAborted();
    if (this.free > 0) this.free -= 1;
    else {
      await new Promise<void>((resolve, reject) => {
        const turn = () => {
          signal.removeEventListener('abort', leave);
          resolve();
        };
        const leave = () => {
          const at = this.waiting.indexOf(turn);
          if (at >= 0) this.waiting.splice(at, 1);
          reject(signal.reason);
        };
        this.waiting.push(turn);
        signal.addEventListener('abort', leave, { once: true });
      });
    }
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const next = this.waiting.shift();
      if (next !== undefined) next();
      else this.free += 1;
    };
  }
}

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
  /** How many worker passes may run at once (WORKER_PASS_SLOTS unless given). */
  passSlots?: number;
}

interface VaultWorker {
  accountId: string;
  vaultId: string;
  storage: EngineStorage;
  runner: SyncRunner;
  /** When its first pass is due (milliseconds since the epoch): a show before it keeps that turn. */
  firstPassAt: number;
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
  private readonly slots: PassSlots;

  constructor(options: InactiveVaultWorkersOptions = {}) {
    const { account } = options;
    this.account = account === undefined ? sessionAccount : () => account;
    this.environment = options.environment ?? catalogWorkspaceStorage();
    this.page = options.page ?? window;
    this.intervalMs = options.intervalMs ?? BACKGROUND_PASS_INTERVAL_MS;
    this.slots = new PassSlots(options.passSlots ?? WORKER_PASS_SLOTS);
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
      if (this.hidden()) this.pauseAll();
      else {
        this.resumeAll();
        reconcile();
      }
    };
    const wakeQueued = () => this.wakeQueued();
    const onPageHide = () => void this.stopAll();
    this.stops.push(onWorkspaceCatalogChange(reconcile));
    this.stops.push(onHeldCopiesChange(reconcile));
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
      // Asked again between the loop's last look and this step: that ask is run now.
      if (this.reconcileAgain && this.started) void this.reconcile();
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
    // A hidden page starts nothing; the copies are opened once it is shown.
    if (this.hidden()) return;
    const opening = [...due].filter(([id]) => !this.workers.has(id));
    // The first passes of the workers opened together spread over the pace.
    const step = opening.length === 0 ? 0 : this.intervalMs / opening.length;
    await Promise.all(
      opening.map(([id, copy], index) => {
        const opened = this.openWorker(id, copy, Math.round(index * step));
        // A removal waits for an opening too: the store it opened reads the copy until it is closed again.
        noteSettling(id, opened);
        return opened;
      }),
    );
  }

  // The copies that should have a worker now, with their account and vault.
  private dueCopies(): Map<string, { accountId: string; vaultId: string }> {
    const due = new Map<string, { accountId: string; vaultId: string }>();
    const accountId = this.account().signedInAccountId();
    if (!this.started || accountId === null) return due;
    let catalog: WorkspaceCatalog;
    try {
      catalog = readWorkspaceCatalog();
    } catch (error) {
      // Nothing is started on a list that cannot be read; what runs stops.
      traceFailure('sync:workersCatalogUnreadable', error);
      return due;
    }
    for (const [id, entry] of Object.entries(catalog.workspaces)) {
      if (isHeldCopy(id) || !isWorkerCopy(entry, accountId)) continue;
      due.set(id, { accountId, vaultId: entry.vault!.remote!.id });
    }
    return due;
  }

  private async openWorker(id: string, copy: { accountId: string; vaultId: string }, spread: number): Promise<void> {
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
      const { fileState } = store.database;
      const runner = new SyncRunner({
        store,
        account: this.account(),
        intervalMs: this.intervalMs,
        passSlot: (signal) => this.slots.take(signal),
        // A file removed under the worker (another window, a removal) is not made anew by its next read.
        ...(fileState === undefined ? {} : { beforePass: async () => (await fileState.call(store.database)) !== 'missing' }),
        onPass: (result) => {
          // Sync switched off (or the binding gone, or the file) in the store itself: the copy is no longer ours.
          if (result.kind === 'idle') void this.stopWorker(id);
        },
      });
      // A copy with edits queued passes at once; the others take their turn over the pace.
      const first = meta.pendingCount > 0 ? 0 : spread;
      this.workers.set(id, { ...copy, storage, runner, firstPassAt: Date.now() + first });
      storage = null;
      if (!this.hidden()) runner.start(first);
    } catch (error) {
      traceFailure('sync:workerOpenFailed', error, { workspaceId: id });
    } finally {
      if (storage !== null) await storage.close().catch((error: unknown) => traceFailure('sync:workerCloseFailed', error));
    }
  }

  // Answers when the aborted pass has ended and the store is closed; `workerSettled` waits for the same.
  private stopWorker(id: string): Promise<void> {
    const worker = this.workers.get(id);
    if (worker === undefined) return Promise.resolve();
    this.workers.delete(id);
    const { runner, storage } = worker;
    const passed = (runner.current ?? Promise.resolve()).then(() => undefined);
    runner.stop();
    const done = passed.finally(() => storage.close().catch((error: unknown) => traceFailure('sync:workerCloseFailed', error)));
    noteSettling(id, done);
    return done;
  }

  private async stopAll(): Promise<void> {
    await Promise.all([...this.workers.keys()].map((id) => this.stopWorker(id)));
  }

  // Hidden: every worker stops pacing; one whose pass was under way has it cut off and its copy fenced.
  private pauseAll(): void {
    for (const { runner, storage } of this.workers.values()) {
      const running = runner.current;
      runner.stop();
      if (running === null) continue;
      void running
        .then(() => fenceNetwork(flatStoreOf(storage)))
        .catch((error: unknown) => traceFailure('sync:fenceFailed', error));
    }
  }

  // Shown: a worker whose pass is due, or whose copy has edits queued, passes at once; the others keep their pace.
  private resumeAll(): void {
    const now = Date.now();
    for (const { runner, firstPassAt } of this.workers.values()) {
      if (runner.active) continue;
      const ended = runner.lastPassEndedAt;
      const wait = Math.max(0, (ended === null ? firstPassAt : ended + this.intervalMs) - now);
      if (wait === 0) {
        runner.start();
        continue;
      }
      void runner.hasQueuedEntries().then(
        (queued) => {
          if (this.hidden() || runner.active || ![...this.workers.values()].some((worker) => worker.runner === runner)) return;
          runner.start(queued ? 0 : wait);
        },
        (error: unknown) => traceFailure('sync:workerWakeFailed', error),
      );
    }
  }

  private hidden(): boolean {
    return this.page.document.visibilityState === 'hidden';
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
