// The sync session of an open bound workspace: it runs the workspace's
// runner while the window is visible and the copy syncs for the signed-in
// account, wakes it on a local write, on focus and when the network comes
// back, and cuts running work off when the page hides. Its commands
// (disconnect, download again, fence) change the copy's sync state and then
// bring the engine up to date with the store.

import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { fenceNetwork, requestSnapshotRepair, setIntent } from '../../store/network-lease';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { resumeWorkspaceStorage } from '../../store/projection/local-engine';
import { cancelPublication, publication, type PublicationJob } from '../../store/publication/workspace-publication';
import { traceFailure } from '../../lib/boot-trace';
import { SyncRunner, type Delivery, type PassResult } from '../runner/sync-runner';
import type { SessionAccount } from './session-account';
import type { SyncSessionHandle } from './sync-sessions';

export interface SyncSessionOptions {
  store: FlatWorkspaceStore;
  engine: WorkspaceEngine;
  account: SessionAccount;
  /** Pushes the queue after each pull; none until delivery is built. */
  deliver?: Delivery;
  /** Every pass's end. */
  onPass?: (result: PassResult) => void;
  /** The page whose visibility, focus and network the session follows. */
  page?: Window;
}

export class SyncSession implements SyncSessionHandle {
  private readonly options: SyncSessionOptions;
  private readonly page: Window;
  private runner: SyncRunner | null = null;
  private readonly stops: (() => void)[] = [];
  private closed = false;

  constructor(options: SyncSessionOptions) {
    this.options = options;
    this.page = options.page ?? window;
  }

  /** Follows the page and the store, and runs the runner when the copy syncs. */
  async start(): Promise<void> {
    const { store, account } = this.options;
    const wake = () => this.runner?.wake();
    const onVisibility = () => void this.followVisibility();
    this.stops.push(store.onLocalWrite(wake));
    this.page.addEventListener('focus', wake);
    this.page.addEventListener('online', wake);
    this.page.document.addEventListener('visibilitychange', onVisibility);
    this.stops.push(() => {
      this.page.removeEventListener('focus', wake);
      this.page.removeEventListener('online', wake);
      this.page.document.removeEventListener('visibilitychange', onVisibility);
    });
    // A signed-out session ends the runner's work at once; the copy stays as it is.
    this.stops.push(account.onSessionEnd(() => this.stopRunner()));
    await this.refresh();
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
    await cancelPublication(this.options.store);
    await this.afterCommand();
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
  }

  private startRunner(): void {
    if (this.runner !== null) return;
    const { store, engine, account, deliver, onPass } = this.options;
    this.runner = new SyncRunner({
      store,
      account,
      ...(deliver === undefined ? {} : { deliver }),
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
