// The sync session of an open workspace that is bound to a vault or being
// published: it runs the workspace's runner while the window is visible and
// the copy syncs for the signed-in account, wakes it on a local write, on
// focus and when the network comes back, and cuts running work off when the
// page hides. A copy still being published is connected first: the
// publication goes on from its stored job at the start, and again on every
// wake and after a back-off while the service cannot be reached. Its
// commands (connect, disconnect, download again, fence, taking a refused
// publication back) change the copy's sync state and then bring the engine
// up to date with the store.

import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { fenceNetwork, requestSnapshotRepair, setIntent } from '../../store/network-lease';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { resumeWorkspaceStorage } from '../../store/projection/local-engine';
import { cancelPublication, publication, type PublicationJob } from '../../store/publication/workspace-publication';
import { traceFailure } from '../../lib/boot-trace';
import { WorkspaceError } from '../../engine/workspace-error';
import { isUnpublishedSyncDraft, withLocalEntry } from '../catalog/publication-entry';
import { updateWorkspaceCatalog, workspaceEntry, readWorkspaceCatalog } from '../catalog/workspace-catalog';
import { connectWorkspace, isPublicationRefusal } from '../publication/connect-workspace';
import { backoffDelay } from '../runner/backoff';
import { SyncRunner, type PassResult } from '../runner/sync-runner';
import type { SessionAccount } from './session-account';
import type { SyncSessionHandle } from './sync-sessions';

export interface SyncSessionOptions {
  /** The workspace's catalog id. */
  workspaceId: string;
  store: FlatWorkspaceStore;
  engine: WorkspaceEngine;
  account: SessionAccount;
  /** Every pass's end. */
  onPass?: (result: PassResult) => void;
  /** The page whose visibility, focus and network the session follows. */
  page?: Window;
  /** After the copy's mode changed (published, or local again). */
  onModeChange?: () => void;
}

export class SyncSession implements SyncSessionHandle {
  private readonly options: SyncSessionOptions;
  private readonly page: Window;
  private runner: SyncRunner | null = null;
  private readonly stops: (() => void)[] = [];
  private closed = false;
  private connecting: Promise<void> | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private connectFailures = 0;
  // Ends a connect under way when the session stops.
  private readonly stopper = new AbortController();
  // The generation of a copy whose publication job holds a refusal, once seen.
  private refusedJob: string | null = null;

  constructor(options: SyncSessionOptions) {
    this.options = options;
    this.page = options.page ?? window;
  }

  /** Follows the page and the store, and runs the runner when the copy syncs. */
  async start(): Promise<void> {
    const { store, account } = this.options;
    const wake = () => {
      this.runner?.wake();
      this.resumePublication();
    };
    const onVisibility = () => void this.followVisibility();
    this.stops.push(store.onLocalWrite(wake));
    this.page.addEventListener('focus', wake);
    // The network back: a publication waiting out its back-off goes on at once.
    const online = () => {
      this.clearRetry();
      wake();
    };
    this.page.addEventListener('online', online);
    this.page.document.addEventListener('visibilitychange', onVisibility);
    this.stops.push(() => {
      this.page.removeEventListener('focus', wake);
      this.page.removeEventListener('online', online);
      this.page.document.removeEventListener('visibilitychange', onVisibility);
    });
    // A signed-out session ends the runner's work at once; the copy stays as it is.
    this.stops.push(account.onSessionEnd(() => this.stopRunner()));
    await this.refresh();
    this.resumePublication();
  }

  /** Re-reads the copy's sync state and the account: starts or stops the runner to match. */
  async refresh(): Promise<void> {
    if (this.closed) return;
    const meta = await this.options.store.readMetadata();
    const syncs =
      meta.mode === 'bound' &&
      meta.binding != null &&
      meta.intent === 'on' &&
      this.options.account.signedInAccountId() === meta.binding.accountId &&
      this.page.document.visibilityState !== 'hidden';
    if (this.closed) return;
    if (syncs) this.startRunner();
    else this.stopRunner();
  }

  /**
   * Binds the copy to a vault of the signed-in account: switches sync on
   * for a bound copy, publishes one that is not; then brings the engine up
   * to date and starts syncing. Rejects with the WorkspaceError of a failed
   * or refused attempt.
   */
  connect(): Promise<void> {
    this.connecting ??= this.runConnect().finally(() => {
      this.connecting = null;
    });
    return this.connecting;
  }

  private async runConnect(): Promise<void> {
    const accountId = this.options.account.signedInAccountId();
    if (accountId === null) throw new WorkspaceError('unauthenticated');
    const { store, workspaceId, account } = this.options;
    const modeBefore = (await store.readMetadata()).mode;
    try {
      await connectWorkspace({
        store,
        workspaceId,
        name: workspaceEntry(readWorkspaceCatalog(), workspaceId)?.name ?? '',
        accountId,
        account,
        signal: this.stopper.signal,
      });
    } finally {
      // Activation may have happened even when a later step failed.
      const modeAfter = await store.readMetadata().then(
        (meta) => meta.mode,
        () => modeBefore,
      );
      if (modeAfter !== modeBefore) {
        await this.afterCommand();
        this.options.onModeChange?.();
      }
    }
    await this.refresh();
  }

  // A copy still being published, or bound under a catalog entry that does
  // not name its vault yet, is connected in the background while the page
  // is shown. A failed attempt is tried again only after a back-off (an
  // attempt sends the whole workspace), and a refusal not at all: the
  // refused copy waits for the user to keep it local.
  private resumePublication(): void {
    if (this.closed || this.connecting !== null || this.retryTimer !== null) return;
    void this.needsConnect()
      .then((needed) => (needed ? this.connect() : undefined))
      .then(
        () => {
          this.connectFailures = 0;
        },
        (error: unknown) => {
          traceFailure('sync:publicationFailed', error);
          if (this.closed || isPublicationRefusal(error)) return;
          this.connectFailures += 1;
          this.retryTimer = setTimeout(() => {
            this.retryTimer = null;
            this.resumePublication();
          }, backoffDelay(this.connectFailures));
        },
      );
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private async needsConnect(): Promise<boolean> {
    const meta = await this.options.store.readMetadata();
    const accountId = this.options.account.signedInAccountId();
    // A hidden window leaves the work to the windows still shown, as the runner does.
    if (this.closed || accountId === null || this.page.document.visibilityState === 'hidden') return false;
    if (meta.mode === 'publishing') {
      // A refusal is for good: the job (the whole workspace) is not read again on every wake.
      if (this.refusedJob === meta.generation) return false;
      const job = await publication(this.options.store);
      if (job?.rejected !== undefined) this.refusedJob = meta.generation;
      return job !== null && job.accountId === accountId && job.rejected === undefined;
    }
    const entry = workspaceEntry(readWorkspaceCatalog(), this.options.workspaceId);
    // Made as synced, stopped before its publication began (closed, or signed out in between).
    if (meta.mode === 'local') return isUnpublishedSyncDraft(entry, accountId);
    if (meta.mode !== 'bound' || meta.binding == null || meta.binding.accountId !== accountId) return false;
    // Bound by a publication whose catalog write did not happen (the window closed in between).
    const vault = entry?.vault;
    return vault != null && vault.remote === undefined && vault.memberAccountId === accountId;
  }

  /** Stops syncing this copy on this device; its data stays. */
  async disconnect(): Promise<void> {
    await setIntent(this.options.store, 'off');
    await this.afterCommand();
  }

  /** Replaces the copy's canonical state with a fresh download; queued edits stay. */
  async redownload(): Promise<void> {
    await requestSnapshotRepair(this.options.store);
    await setIntent(this.options.store, 'on');
    await this.afterCommand();
  }

  /** The copy's stored publication job, or null. */
  publication(): Promise<PublicationJob | null> {
    return publication(this.options.store);
  }

  /** Turns a refused publication back into a local workspace; its queued edits fold into its records. */
  async cancelPublication(): Promise<void> {
    // The entry first: a copy left local under an entry still asking for sync would be published
    // again, while one left refused under a local entry is offered the same choice again.
    await updateWorkspaceCatalog((catalog) => withLocalEntry(catalog, this.options.workspaceId));
    await cancelPublication(this.options.store);
    await this.afterCommand();
    this.options.onModeChange?.();
  }

  /** Cuts running network work off (a new generation); the next pass starts afresh. */
  async fence(): Promise<void> {
    await fenceNetwork(this.options.store);
    await this.afterCommand();
  }

  /** The pass under way, if any (tests and the session's own commands wait for it). */
  get currentPass(): Promise<PassResult> | null {
    return this.runner?.current ?? null;
  }

  stop(): void {
    this.closed = true;
    this.clearRetry();
    this.stopper.abort(new WorkspaceError('stale_worker'));
    this.stopRunner();
    for (const stop of this.stops.splice(0)) stop();
  }

  private async afterCommand(): Promise<void> {
    await resumeWorkspaceStorage(this.options.engine);
    await this.refresh();
  }

  private async followVisibility(): Promise<void> {
    if (this.page.document.visibilityState === 'hidden') {
      this.stopRunner();
      // A hidden window gives the vault up to the windows still shown.
      await fenceNetwork(this.options.store).catch((error: unknown) => traceFailure('sync:fenceFailed', error));
    }
    await this.refresh().catch((error: unknown) => traceFailure('sync:refreshFailed', error));
    this.resumePublication();
  }

  private startRunner(): void {
    if (this.runner !== null) return;
    const { store, engine, account, onPass } = this.options;
    this.runner = new SyncRunner({
      store,
      account,
      ...(onPass === undefined ? {} : { onPass }),
      changed: (keys, before, after) =>
        resumeWorkspaceStorage(engine, keys ?? undefined, before, after).catch((error: unknown) => traceFailure('sync:resumeFailed', error)),
    });
    this.runner.start();
  }

  private stopRunner(): void {
    this.runner?.stop();
    this.runner = null;
  }
}
