// The sync session of an open workspace that is bound to a vault or being
// published: it runs the workspace's runner while the window is visible and
// the copy syncs for the signed-in account, wakes it on a local write, on
// focus and when the network comes back, and cuts running work off when the
// page hides. A copy still being published is the page's publication owner's
// (publication-resumer.ts): the session lends it the open copy's store and
// catches the engine up once the owner has published it; it never sends a
// publication itself. Its commands (connect, disconnect, download again,
// fence, taking a refused publication back) change the copy's sync state and
// then bring the engine up to date with the store.

import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { fenceNetwork, requestSnapshotRepair, setIntent } from '../../store/network-lease';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { resumeWorkspaceStorage } from '../../store/projection/local-engine';
import {
  cancelPublication,
  keepDamagedPublicationLocal,
  keepUncheckedPublicationLocal,
  publication,
  publicationDamaged,
  type PublicationJob,
} from '../../store/publication/workspace-publication';
import { traceFailure } from '../../lib/boot-trace';
import { WorkspaceError } from '../../engine/workspace-error';
import { withLocalEntry } from '../catalog/publication-entry';
import { updateWorkspaceCatalog } from '../catalog/workspace-catalog';
import { connectWorkspace } from '../publication/connect-workspace';
import { pagePublicationResumer, type PublicationOwner } from '../publication/publication-resumer';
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
  /** Who publishes the copy; the page's owner by default. */
  publications?: PublicationOwner | null;
}

export class SyncSession implements SyncSessionHandle {
  private readonly options: SyncSessionOptions;
  private readonly page: Window;
  private runner: SyncRunner | null = null;
  private readonly stops: (() => void)[] = [];
  private readonly publications: PublicationOwner | null;
  private closed = false;

  constructor(options: SyncSessionOptions) {
    this.options = options;
    this.page = options.page ?? window;
    this.publications = options.publications === undefined ? pagePublicationResumer() : options.publications;
  }

  /** Follows the page and the store, and runs the runner when the copy syncs. */
  async start(): Promise<void> {
    const { store, account, workspaceId } = this.options;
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
    // Lent last: the owner may publish the copy at once, and the session then follows it.
    if (this.publications !== null && !this.closed) {
      this.stops.push(
        this.publications.attach(workspaceId, {
          store,
          modeChanged: async () => {
            if (this.closed) return;
            await this.afterCommand();
            this.options.onModeChange?.();
          },
        }),
      );
    }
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
   * Binds the copy to a vault of the signed-in account (switching sync on
   * for a bound copy, publishing one that is not) through the page's
   * publication owner, which also catches the engine up; then starts
   * syncing. Rejects with the WorkspaceError of a failed or refused attempt.
   */
  async connect(): Promise<void> {
    const { store, workspaceId, account } = this.options;
    const accountId = account.signedInAccountId();
    if (accountId === null) throw new WorkspaceError('unauthenticated');
    if ((await store.readMetadata()).mode === 'bound') {
      // Nothing is sent: sync goes on for the vault the copy has.
      await connectWorkspace({ store, workspaceId, name: '', accountId, account });
      await this.afterCommand();
      return;
    }
    if (this.publications === null) throw new WorkspaceError('publication_owner_missing');
    await this.publications.publish(workspaceId);
    await this.refresh();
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

  /** Whether the copy is being published under a job that cannot be read. */
  publicationDamaged(): Promise<boolean> {
    return publicationDamaged(this.options.store);
  }

  /**
   * Whether the publication owner gave the copy's publication up: it reached
   * the account, but the account's copy failed its check after a fresh download.
   */
  publicationUnchecked(): boolean {
    return this.publications?.status(this.options.workspaceId) === 'unchecked';
  }

  /** Follows the publication owner's news of this copy; answers the unsubscribe function. */
  onPublicationChange(listener: () => void): () => void {
    return this.publications?.subscribe(listener) ?? (() => undefined);
  }

  /**
   * Turns a refused publication back into a local workspace, or one whose
   * job cannot be read, or one the owner gave up because the account's copy
   * could not be checked (the user accepts that a vault it may have made
   * stays in the account); its queued edits fold into its records.
   */
  async cancelPublication(): Promise<void> {
    const { store } = this.options;
    const damaged = await publicationDamaged(store);
    const unchecked = !damaged && this.publicationUnchecked();
    // The entry first: a copy left local under an entry still asking for sync would be published
    // again, while one left refused under a local entry is offered the same choice again.
    await updateWorkspaceCatalog((catalog) => withLocalEntry(catalog, this.options.workspaceId));
    await (damaged ? keepDamagedPublicationLocal(store) : unchecked ? keepUncheckedPublicationLocal(store) : cancelPublication(store));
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
