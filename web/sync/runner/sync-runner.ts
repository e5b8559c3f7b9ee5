// One worker that brings a bound copy up to date with its vault. A pass:
// the copy's meta record, the vault's writer policy, the network lease, the
// pull (a snapshot when the copy has no canonical state or asked for a
// repair, else the changes after its cursor), delivery of the queue, and the
// lease given back. Every fenced step gets a token renewed just before it, so
// a pass cut off by a new generation or another owner writes nothing more;
// the account's credential is compared after every await, and an account
// change aborts the requests in flight at once.
//
// Pacing: a wake (a local write, focus, the network back) passes at once,
// or right after the pass under way; otherwise the next pass starts
// 2,000 ms after the last ended, or, after failed passes, the longer of
// that and the back-off of the failures in a row. A runner given a slower
// `intervalMs` (a copy that is not open) keeps that pace only while its
// copy has nothing queued: queued edits are delivered at the 2,000 ms pace.

import { eitherSignal } from '../../lib/either-signal';
import { randomUuid } from '../../lib/random-uuid';
import { WorkspaceError } from '../../engine/workspace-error';
import {
  acquireNetworkLease,
  releaseNetworkLease,
  renewNetworkLease,
  setCutover,
  SYNC_CUTOVER_ID,
  WRITER_PROTOCOL,
  type FenceToken,
} from '../../store/network-lease';
import { commitDelta } from '../../store/canonical/delta-commit';
import { installSnapshot } from '../../store/canonical/snapshot-install';
import { alignOutcomes } from '../../store/delivery/delivery';
import { patchKeysOf } from '../../store/rejections/rejected-writes';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import type { WorkspaceBinding, WorkspaceMeta } from '../../store/workspace-meta';
import type { SessionAccount } from '../session/session-account';
import { backoffDelay } from './backoff';
import { keepsLeaseAfter } from './failure-reasons';
import { isAbandonedLease, registerPageRunner } from './page-runners';
import { deliverQueue } from './queue-delivery';
import type { Delivery, RunnerStore } from './delivery-context';
import { readSnapshotTransfer, usingStagedSnapshot } from './transfer-reader';
import { VaultClient, type VaultClientOptions } from './vault-client';

/** The pause between passes when nothing wakes the runner. */
export const PASS_INTERVAL_MS = 2_000;

export { ACCOUNT_REASONS } from './failure-reasons';

export type { Delivery, DeliveryContext, RunnerStore } from './delivery-context';

export type PassResult =
  | { kind: 'idle' }
  | { kind: 'busy' }
  | { kind: 'pulled'; keys: readonly string[] | null }
  /** `error` is kept for a failure of this device (reason DEVICE_FAILURE): its message says what failed. */
  | { kind: 'failed'; reason: string; error?: unknown };

/**
 * The reason of a pass that failed on this device rather than on the
 * service's answer: a host or storage error, a staged text that does not
 * parse, a fault of the program. The service is not to blame, so nothing
 * says it could not answer.
 */
export const DEVICE_FAILURE = 'device_failure';

const failureOf = (error: unknown): PassResult =>
  error instanceof WorkspaceError ? { kind: 'failed', reason: error.reason } : { kind: 'failed', reason: DEVICE_FAILURE, error };

export interface SyncRunnerOptions {
  store: RunnerStore;
  account: Pick<SessionAccount, 'fenceAccountWork'>;
  /** After a pull: the changed record keys (null after a snapshot: everything), the projection counter before and after. */
  changed?: (keys: readonly string[] | null, before: number | undefined, after: number | undefined) => void | Promise<void>;
  /** Pushes the queue (queue-delivery.ts unless given). */
  deliver?: Delivery;
  /** Snapshot pages stored so far, of how many. */
  onPage?: (loaded: number, total: number) => void;
  /** Every pass's end (the session re-reads its status). */
  onPass?: (result: PassResult) => void;
  fetchWithin?: VaultClientOptions['fetchWithin'];
  now?: () => number;
  /** The pause between passes while the copy has nothing queued (PASS_INTERVAL_MS unless given). */
  intervalMs?: number;
  /**
   * Waited for before each pass (the background workers share a few
   * slots); answers the slot's release. The pass holds it until it ends.
   * A stop while it waits aborts the signal: the wait ends at once.
   */
  passSlot?: (signal: AbortSignal) => Promise<() => void>;
  /** Looked at before each pass reads anything: false ends it at once as idle (the copy's file has gone). */
  beforePass?: () => Promise<boolean>;
}

export class SyncRunner {
  /** A random id per runner: its lease is its own across passes. */
  readonly owner = randomUuid();
  private readonly options: SyncRunnerOptions;
  private readonly now: () => number;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running: Promise<PassResult> | null = null;
  private wakeAgain = false;
  private pacing = false;
  private started = false;
  private failures = 0;
  // True while the runner awaits its own commits: their notifications are not wakes.
  private inOwnCommit = false;
  private stopper = new AbortController();
  private readonly intervalMs: number;
  // Whether the copy had entries queued at the end of the last pass (read only for a slower interval).
  private queuedAfterPass = false;
  // Set once `beforePass` said no: nothing of the copy is read again.
  private copyGone = false;

  constructor(options: SyncRunnerOptions) {
    this.options = options;
    this.now = options.now ?? Date.now;
    this.intervalMs = options.intervalMs ?? PASS_INTERVAL_MS;
    registerPageRunner(this.owner);
  }

  /** Whether the copy has edits waiting to be delivered. */
  async hasQueuedEntries(): Promise<boolean> {
    return (await this.options.store.readMetadata()).pendingCount > 0;
  }

  /** When the last pass ended (milliseconds since the epoch), or null before the first. */
  lastPassEndedAt: number | null = null;

  /**
   * Starts pacing: a pass at once, or after `firstDelayMs` unless a wake
   * comes first (or, when the pass a stop cut off has not ended yet, at the
   * pace after it).
   */
  start(firstDelayMs = 0): void {
    if (this.started) return;
    this.started = true;
    this.stopper = new AbortController();
    if (firstDelayMs <= 0) {
      this.wake();
      return;
    }
    // The chain of the pass a stop cut off is still in that pass: it goes on and sets the next pass itself.
    if (this.pacing) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.paced(false);
    }, firstDelayMs);
  }

  /** Whether the runner is pacing (started and not stopped since). */
  get active(): boolean {
    return this.started;
  }

  /** Stops pacing and aborts the pass under way; it writes nothing after its current step. */
  stop(): void {
    this.started = false;
    this.stopper.abort(new WorkspaceError('stale_worker'));
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** A pass now, or right after the one under way. */
  wake(): void {
    if (!this.started || this.inOwnCommit) return;
    if (this.pacing) {
      this.wakeAgain = true;
      return;
    }
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    void this.paced(this.running !== null);
  }

  /** The pass under way, if any. */
  get current(): Promise<PassResult> | null {
    return this.running;
  }

  // The one chain of passes: from its first pass until its timer is set it
  // is `pacing`, so a wake in between (even in the moment after a pass ended)
  // asks it for another pass instead of starting a second chain.
  private async paced(again: boolean): Promise<void> {
    this.pacing = true;
    this.wakeAgain = again;
    try {
      for (;;) {
        const result = await this.pass();
        if (!this.started) return;
        this.failures = result.kind === 'failed' ? this.failures + 1 : 0;
        if (!this.wakeAgain) break;
        this.wakeAgain = false;
      }
      const pause = this.queuedAfterPass ? PASS_INTERVAL_MS : this.intervalMs;
      const delay = this.failures === 0 ? pause : Math.max(pause, backoffDelay(this.failures));
      this.timer = setTimeout(() => {
        this.timer = null;
        void this.paced(false);
      }, delay);
    } finally {
      this.pacing = false;
    }
  }

  /** One pass; never rejects: a failure is its result. */
  pass(): Promise<PassResult> {
    if (this.running !== null) return this.running;
    const run = this.slotted()
      .catch(failureOf)
      .then(async (result) => {
        // Still inside the pass, so a wake meanwhile waits for it rather than starting a second chain.
        // A stopped runner reads nothing more (its copy may be on its way out).
        if (this.intervalMs !== PASS_INTERVAL_MS && this.started && !this.copyGone) {
          this.queuedAfterPass = await this.hasQueuedEntries().catch(() => false);
        }
        this.lastPassEndedAt = this.now();
        this.options.onPass?.(result);
        return result;
      })
      .finally(() => {
        this.running = null;
      });
    this.running = run;
    return run;
  }

  // The pass within its slot, if the runner shares some.
  private async slotted(): Promise<PassResult> {
    const { passSlot } = this.options;
    if (passSlot === undefined) return this.runPass();
    const release = await passSlot(this.stopper.signal);
    try {
      return await this.runPass();
    } finally {
      release();
    }
  }

  private async runPass(): Promise<PassResult> {
    const { store, account, beforePass } = this.options;
    // Stopped meanwhile (waiting for its slot): nothing is read.
    if (this.stopper.signal.aborted) throw this.stopper.signal.reason;
    if (beforePass !== undefined && !(await beforePass())) {
      this.copyGone = true;
      return { kind: 'idle' };
    }
    if (this.stopper.signal.aborted) throw this.stopper.signal.reason;
    const meta = await store.readMetadata();
    const { binding } = meta;
    if (binding == null || meta.intent !== 'on') return { kind: 'idle' };
    const fence = account.fenceAccountWork(binding.accountId);
    const stopper = this.stopper.signal;
    const { signal, release: releaseSignal } = eitherSignal(fence.signal, stopper);
    const check = () => {
      if (stopper.aborted) throw stopper.reason;
      fence.check();
    };
    const client = new VaultClient({
      vault: binding,
      bearer: () => fence.check().token,
      signal,
      ...(this.options.fetchWithin === undefined ? {} : { fetchWithin: this.options.fetchWithin }),
    });
    try {
      const policy = await client.writerPolicy();
      check();
      if (policy?.protocol !== WRITER_PROTOCOL || policy.cutoverId !== SYNC_CUTOVER_ID) throw new WorkspaceError('upgrade_required');
      const acquired = await acquireNetworkLease(store, this.owner, this.now(), undefined, isAbandonedLease);
      check();
      if (acquired === null) return { kind: 'busy' };
      let token: FenceToken = acquired;
      const renew = async () => {
        check();
        token = await renewNetworkLease(store, token, this.now());
        check();
        return token;
      };
      let keepLease = false;
      try {
        await setCutover(store, policy.cutoverId);
        check();
        const keys = await this.pull(store, client, binding, renew, check);
        await (this.options.deliver ?? deliverQueue)({
          store,
          client,
          binding,
          renew,
          check,
          changed: async (patchKeys, before, after) => this.options.changed?.(patchKeys, before, after),
          now: this.now,
        });
        return { kind: 'pulled', keys };
      } catch (error) {
        keepLease = error instanceof WorkspaceError && keepsLeaseAfter(error.reason);
        throw error;
      } finally {
        if (!keepLease) await releaseNetworkLease(store, token).catch(() => undefined);
      }
    } finally {
      fence.release();
      releaseSignal();
    }
  }

  // The snapshot or the changes since the cursor; answers the changed keys (null for a snapshot).
  private async pull(
    store: RunnerStore,
    client: VaultClient,
    binding: WorkspaceBinding,
    renew: () => Promise<FenceToken>,
    check: () => void,
  ): Promise<readonly string[] | null> {
    const meta: WorkspaceMeta = await store.readMetadata();
    check();
    if (meta.cursor === null || meta.repairRequested === true) {
      const snapshot = await readSnapshotTransfer({ store, client, binding, renew, ...(this.options.onPage ? { onPage: this.options.onPage } : {}) });
      check();
      await usingStagedSnapshot({ store, binding, renew }, () => this.install(store, snapshot, renew));
      return null;
    }
    const answer = await client.catchup(meta.cursor);
    check();
    if (typeof answer === 'object' && answer !== null && 'data' in answer) {
      await this.install(store, answer, renew);
      return null;
    }
    const delta = answer as { cursor?: { seq?: unknown }; events?: unknown; revisions?: unknown };
    // Nothing new: no commit, so no notification that would wake another pass;
    // but an applied edit the cursor already covers still leaves the queue.
    if (delta.cursor?.seq === meta.cursor && isEmptyList(delta.events) && isEmptyList(delta.revisions)) return this.retireCovered(store, renew, check);
    const keys = Array.isArray(delta.events)
      ? delta.events.map((event) => `${(event as { table_name?: unknown }).table_name}/${(event as { key?: unknown }).key}`)
      : [];
    let before: number | undefined;
    const fenced = await renew();
    const after = await this.ownCommit(() => commitDelta(store, answer, fenced, (counter) => (before = counter)));
    check();
    await this.options.changed?.(keys, before, after);
    return keys;
  }

  // What commitDelta's reconciliation would do for an empty delta at the
  // cursor: an applied edit whose alignment never ran (the page hid, a
  // crash) leaves the queue, and its dependants can go out. Writes nothing,
  // and does not renew, while no applied edit waits.
  private async retireCovered(store: RunnerStore, renew: () => Promise<FenceToken>, check: () => void): Promise<readonly string[]> {
    const waiting = (await store.readEntries([], [])).outbox.all().filter((entry) => entry.status === 'awaiting-feed');
    check();
    if (waiting.length === 0) return [];
    const before = (await store.readMetadata()).projectionCounter;
    const fenced = await renew();
    const after = await this.ownCommit(async () => {
      const counter = await alignOutcomes(store, fenced);
      const { outbox } = await store.readEntries([], []);
      const retired = waiting.filter((entry) => outbox.withId(entry.id) === undefined);
      if (retired.length > 0) store.notify();
      return { counter, retired };
    });
    check();
    if (after.retired.length === 0) return [];
    const keys = patchKeysOf(after.retired);
    await this.options.changed?.(keys, before, after.counter);
    return keys;
  }

  private async install(store: RunnerStore, snapshot: unknown, renew: () => Promise<FenceToken>): Promise<void> {
    const fenced = await renew();
    const after = await this.ownCommit(() => installSnapshot(store, snapshot, fenced));
    await this.options.changed?.(null, undefined, after);
  }

  private async ownCommit<T>(commit: () => Promise<T>): Promise<T> {
    this.inOwnCommit = true;
    try {
      const result = await commit();
      // The store's notifications run as microtasks right after its commit.
      await Promise.resolve();
      return result;
    } finally {
      this.inOwnCommit = false;
    }
  }
}

const isEmptyList = (value: unknown): boolean => Array.isArray(value) && value.length === 0;
