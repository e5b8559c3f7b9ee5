// The page's one owner of publications. A publication cut short (its answer
// lost, the service unreachable, the window closed or the app stopped half
// way) goes on from its stored job, with the same operation id, until it is
// published or refused, whether or not its workspace is open: the workspaces
// of the signed-in account whose catalog entry has a member but no vault yet
// are looked at when the owner starts, when the page is shown or focused,
// when the network or the account comes back, and after a back-off while an
// attempt fails.
//
// Others defer to it; nobody else sends a publication:
// - the entry screen hands a workspace it has just made as synced over with
//   `publish` (which joins an attempt under way) instead of connecting it
//   itself;
// - the open workspace's sync session lends its store with `attach` for as
//   long as it is open: attempts then write through that store (one writer
//   for the open copy), and the session hears of a change of mode to bring
//   its engine up to date; a store taken back ends the attempt on it, and
//   the next one opens the copy itself;
// - the background workers of the workspaces that are not open leave every
//   copy in mode "publishing" (and every catalog entry without its vault)
//   alone.
// One attempt per workspace runs at a time, and a sign-out or an account
// change ends them all without another write (the account's fence), so no
// two attempts ever send at once.

import { WorkspaceError } from '../../engine/workspace-error';
import type { EngineStorage } from '../../engine/engine-storage';
import { traceFailure } from '../../lib/boot-trace';
import { openWorkspaceStorage, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { flatStoreOf } from '../../store/projection/flat-engine-storage';
import { publication } from '../../store/publication/workspace-publication';
import type { WorkspaceBinding, WorkspaceMode } from '../../store/workspace-meta';
import type { ServiceFetch } from '../api-fetch';
import { catalogWorkspaceStorage } from '../catalog/catalog-workspace-storage';
import { isUnpublishedSyncDraft } from '../catalog/publication-entry';
import { readWorkspaceCatalog, workspaceEntry, type WorkspaceCatalog, type WorkspaceCatalogEntry } from '../catalog/workspace-catalog';
import type { RunnerStore } from '../runner/delivery-context';
import { backoffDelay } from '../runner/backoff';
import { ACCOUNT_REASONS } from '../runner/failure-reasons';
import { STAGED_SNAPSHOT_FAILURES } from '../runner/transfer-reader';
import { sessionAccount, type SessionAccount } from '../session/session-account';
import { connectWorkspace, isPublicationRefusal } from './connect-workspace';

/** Where a publication stands as this page's owner last saw it. */
export type PublicationStatus =
  /** Not published yet; the owner goes on with it (now, or after its back-off). */
  | 'retrying'
  /** The account refused it: it waits for the user to keep the workspace local. */
  | 'refused'
  /** Its job cannot be read: nobody can tell whether it reached the account. */
  | 'damaged'
  /**
   * It reached the account, but the copy the account sends back failed its
   * check again after a fresh download: nothing on this device can finish it,
   * so it waits for the user to keep the workspace local.
   */
  | 'unchecked';

/** What an open workspace lends the owner while it is open. */
export interface LentCopy {
  store: RunnerStore;
  /** After an attempt changed the copy's mode (published); the session catches its engine up. */
  modeChanged(): Promise<void> | void;
}

export interface PublicationOwner {
  publish(workspaceId: string): Promise<WorkspaceBinding>;
  attach(workspaceId: string, copy: LentCopy): () => void;
  status(workspaceId: string): PublicationStatus | null;
  subscribe(listener: () => void): () => void;
}

export interface PublicationResumerOptions {
  account?: () => SessionAccount;
  environment?: WorkspaceStorageEnvironment;
  page?: Window;
  fetchWithin?: (timeoutMs: number) => ServiceFetch;
}

/** Told after an attempt wrote the catalog, so the entry screen reads it again. */
const CATALOG_CHANGED_EVENT = 'kest:vault-catalog-changed';
const ACCOUNT_EVENTS = ['kest:auth-changed', 'kest:vault-account-changed'] as const;

interface Track {
  failures: number;
  timer: ReturnType<typeof setTimeout> | null;
  attempt: Promise<WorkspaceBinding> | null;
  stop: AbortController | null;
  /** The lent store the attempt under way writes through, if any. */
  through: RunnerStore | null;
  status: PublicationStatus | null;
  /** Attempts whose downloaded first snapshot failed its check (each one dropped its pages). */
  checkFailures: number;
}

/** After this many attempts whose fresh first snapshot failed its check, the owner stops trying. */
export const SNAPSHOT_CHECK_ATTEMPTS = 2;

/** Statuses that wait for the user: no attempt starts by itself. */
const waitsForUser = (status: PublicationStatus | null): boolean => status === 'refused' || status === 'damaged' || status === 'unchecked';

/** A workspace of the account whose vault the catalog does not name yet: its publication is not finished. */
export function awaitsPublication(entry: WorkspaceCatalogEntry | undefined, accountId: string): boolean {
  const vault = entry?.vault;
  return vault != null && entry!.deletion == null && vault.remote === undefined && vault.memberAccountId === accountId;
}

function candidates(catalog: WorkspaceCatalog, accountId: string): string[] {
  return Object.entries(catalog.workspaces)
    .filter(([, entry]) => awaitsPublication(entry, accountId))
    .map(([id]) => id);
}

// Whether there is anything to send or finish for this copy: a stored job
// with no refusal, a copy made as synced whose publication has not begun, or
// a copy bound by a publication whose catalog write did not happen.
// (A refused job is "send" too: connecting it answers the kept refusal without sending.)
async function pendingWork(store: RunnerStore, entry: WorkspaceCatalogEntry | undefined, accountId: string): Promise<'damaged' | 'send' | null> {
  const meta = await store.readMetadata();
  if (meta.mode === 'publishing') {
    const job = await publication(store);
    if (job === null) return 'damaged';
    return job.accountId === accountId ? 'send' : null;
  }
  if (meta.mode === 'local') return isUnpublishedSyncDraft(entry, accountId) ? 'send' : null;
  return meta.binding?.accountId === accountId && entry?.vault?.remote === undefined ? 'send' : null;
}

export class PublicationResumer implements PublicationOwner {
  private readonly account: () => SessionAccount;
  private readonly environment: WorkspaceStorageEnvironment;
  private readonly page: Window;
  private readonly fetchWithin: ((timeoutMs: number) => ServiceFetch) | undefined;
  private readonly tracks = new Map<string, Track>();
  private readonly lent = new Map<string, LentCopy>();
  private readonly listeners = new Set<() => void>();
  private readonly stops: (() => void)[] = [];
  private running = false;

  constructor(options: PublicationResumerOptions = {}) {
    this.account = options.account ?? sessionAccount;
    this.environment = options.environment ?? catalogWorkspaceStorage();
    this.page = options.page ?? window;
    this.fetchWithin = options.fetchWithin;
  }

  /** Follows the page and the account, and goes on with every publication cut short. */
  start(): void {
    if (this.running) return;
    this.running = true;
    const sweep = () => this.sweep();
    // The network back: a publication waiting out its back-off goes on at once.
    const online = () => {
      for (const track of this.tracks.values()) this.clearTimer(track);
      this.sweep();
    };
    const visibility = () => {
      if (this.page.document.visibilityState !== 'hidden') this.sweep();
    };
    this.page.addEventListener('focus', sweep);
    this.page.addEventListener('online', online);
    this.page.document.addEventListener('visibilitychange', visibility);
    for (const name of ACCOUNT_EVENTS) this.page.addEventListener(name, sweep);
    this.stops.push(() => {
      this.page.removeEventListener('focus', sweep);
      this.page.removeEventListener('online', online);
      this.page.document.removeEventListener('visibilitychange', visibility);
      for (const name of ACCOUNT_EVENTS) this.page.removeEventListener(name, sweep);
    });
    // The session's end: what runs stops without another write, and nothing is kept for the next account.
    this.stops.push(this.account().onSessionEnd(() => this.halt()));
    this.sweep();
  }

  stop(): void {
    this.running = false;
    this.halt();
    for (const stop of this.stops.splice(0)) stop();
  }

  /**
   * Publishes the workspace now, or joins the attempt under way; answers
   * the binding, or rejects with the attempt's WorkspaceError. A failed
   * attempt is tried again by itself after its back-off (a refusal is not).
   */
  publish(workspaceId: string): Promise<WorkspaceBinding> {
    const track = this.trackOf(workspaceId);
    this.clearTimer(track);
    return track.attempt ?? this.begin(workspaceId, track);
  }

  /** Lends the open copy's store; answers the function that takes it back. */
  attach(workspaceId: string, copy: LentCopy): () => void {
    this.lent.set(workspaceId, copy);
    this.sweepOne(workspaceId);
    return () => {
      if (this.lent.get(workspaceId) !== copy) return;
      this.lent.delete(workspaceId);
      const track = this.tracks.get(workspaceId);
      // The store is about to close: the attempt on it stops, and the next one opens the copy itself.
      if (track?.through === copy.store) track.stop?.abort(new WorkspaceError(TAKEN_BACK));
    };
  }

  status(workspaceId: string): PublicationStatus | null {
    return this.tracks.get(workspaceId)?.status ?? null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Looks at every workspace of the signed-in account whose publication is not finished. */
  sweep(): void {
    const accountId = this.account().signedInAccountId();
    if (!this.running || accountId === null || this.hidden()) return;
    let catalog: WorkspaceCatalog;
    try {
      catalog = readWorkspaceCatalog();
    } catch (error) {
      traceFailure('sync:publicationCatalogUnreadable', error);
      return;
    }
    const waiting = new Set(candidates(catalog, accountId));
    // Entries published, kept local or removed meanwhile are forgotten.
    for (const [id, track] of this.tracks) {
      if (waiting.has(id) || track.attempt !== null) continue;
      this.clearTimer(track);
      this.tracks.delete(id);
      this.told();
    }
    for (const id of waiting) this.sweepOne(id);
  }

  private sweepOne(workspaceId: string): void {
    const accountId = this.account().signedInAccountId();
    if (!this.running || accountId === null || this.hidden()) return;
    const track = this.trackOf(workspaceId);
    // A refusal or a damaged job waits for the user; a back-off waits for its time.
    if (track.attempt !== null || track.timer !== null || waitsForUser(track.status)) return;
    let entry: WorkspaceCatalogEntry | undefined;
    try {
      entry = workspaceEntry(readWorkspaceCatalog(), workspaceId);
    } catch {
      return;
    }
    if (!awaitsPublication(entry, accountId)) return;
    this.begin(workspaceId, track).catch(() => undefined);
  }

  private begin(workspaceId: string, track: Track): Promise<WorkspaceBinding> {
    const stop = new AbortController();
    track.stop = stop;
    const attempt = this.attempt(workspaceId, track, stop.signal).then(
      (binding) => {
        track.failures = 0;
        track.checkFailures = 0;
        this.settle(track, attempt, null);
        return binding;
      },
      (error: unknown) => {
        traceFailure('sync:publicationFailed', error);
        this.settle(track, attempt, this.afterFailure(workspaceId, track, error, stop.signal));
        throw error;
      },
    );
    track.attempt = attempt;
    return attempt;
  }

  private settle(track: Track, attempt: Promise<WorkspaceBinding>, status: PublicationStatus | null): void {
    if (track.attempt !== attempt) return;
    track.attempt = null;
    track.stop = null;
    track.through = null;
    track.status = status;
    this.told();
  }

  // What a failed attempt leaves: a refusal or a damaged job waits for the
  // user, an account that went away for the next one, and anything else is
  // tried again after the back-off.
  private afterFailure(workspaceId: string, track: Track, error: unknown, stopped: AbortSignal): PublicationStatus | null {
    if (isPublicationRefusal(error)) return 'refused';
    if (error instanceof WorkspaceError && error.reason === DAMAGED) return 'damaged';
    // Its pages went with the failure, so the next attempt checks a fresh copy; a fresh one failing too is final.
    if (error instanceof WorkspaceError && STAGED_SNAPSHOT_FAILURES.has(error.reason) && ++track.checkFailures >= SNAPSHOT_CHECK_ATTEMPTS) return 'unchecked';
    if (error instanceof WorkspaceError && (ACCOUNT_REASONS.has(error.reason) || error.reason === NOTHING_TO_SEND)) return null;
    if (!this.running || (stopped.aborted && !isTakenBack(stopped.reason))) return null;
    if (stopped.aborted) {
      // Its store was taken back: go on at once through a copy of its own.
      queueMicrotask(() => this.sweepOne(workspaceId));
      return 'retrying';
    }
    track.failures += 1;
    this.clearTimer(track);
    track.timer = setTimeout(() => {
      track.timer = null;
      this.sweepOne(workspaceId);
    }, backoffDelay(track.failures));
    return 'retrying';
  }

  private async attempt(workspaceId: string, track: Track, signal: AbortSignal): Promise<WorkspaceBinding> {
    const account = this.account();
    const accountId = account.signedInAccountId();
    if (accountId === null) throw new WorkspaceError('unauthenticated');
    const entry = workspaceEntry(readWorkspaceCatalog(), workspaceId);
    const copy = this.lent.get(workspaceId);
    let storage: EngineStorage | null = null;
    let store: RunnerStore;
    if (copy !== undefined) {
      store = copy.store;
      track.through = store;
    } else {
      storage = await openWorkspaceStorage(workspaceId, undefined, this.environment);
      store = flatStoreOf(storage);
    }
    try {
      const work = await pendingWork(store, entry, accountId);
      if (work === 'damaged') throw new WorkspaceError(DAMAGED);
      // Nothing this account can send for it (another account's job): left as it is.
      if (work === null) throw new WorkspaceError(NOTHING_TO_SEND);
      const modeBefore: WorkspaceMode = (await store.readMetadata()).mode;
      try {
        return await connectWorkspace({
          store,
          workspaceId,
          name: entry?.name ?? '',
          accountId,
          account,
          signal,
          ...(this.fetchWithin === undefined ? {} : { fetchWithin: this.fetchWithin }),
        });
      } finally {
        await this.afterAttempt(workspaceId, store, modeBefore);
      }
    } finally {
      // The publication's outcome is in the copy already: a close that fails does not undo it.
      if (storage !== null) await storage.close().catch((error: unknown) => traceFailure('sync:publicationCloseFailed', error));
    }
  }

  // Activation may have happened even when a later step failed: the open
  // workspace follows its copy, and the entry screen the catalog.
  private async afterAttempt(workspaceId: string, store: RunnerStore, modeBefore: WorkspaceMode): Promise<void> {
    const modeAfter = await store.readMetadata().then(
      (meta) => meta.mode,
      () => modeBefore,
    );
    this.page.dispatchEvent(new Event(CATALOG_CHANGED_EVENT));
    if (modeAfter === modeBefore) return;
    const copy = this.lent.get(workspaceId);
    if (copy === undefined) return;
    try {
      await copy.modeChanged();
    } catch (error) {
      traceFailure('sync:publicationCatchUpFailed', error);
    }
  }

  private halt(): void {
    for (const track of this.tracks.values()) {
      this.clearTimer(track);
      track.stop?.abort(new WorkspaceError('account_changed'));
    }
    this.tracks.clear();
    this.told();
  }

  private trackOf(workspaceId: string): Track {
    let track = this.tracks.get(workspaceId);
    if (track === undefined) {
      track = { failures: 0, timer: null, attempt: null, stop: null, through: null, status: null, checkFailures: 0 };
      this.tracks.set(workspaceId, track);
    }
    return track;
  }

  private clearTimer(track: Track): void {
    if (track.timer !== null) clearTimeout(track.timer);
    track.timer = null;
  }

  // A hidden window leaves the work to the windows still shown, as the runner does.
  private hidden(): boolean {
    return this.page.document.visibilityState === 'hidden';
  }

  private told(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/** The reason of an attempt on a copy "publishing" under a job that cannot be read. */
export const DAMAGED = 'publication_damaged';
const NOTHING_TO_SEND = 'publication_missing';
const TAKEN_BACK = 'stale_worker';
const isTakenBack = (reason: unknown): boolean => reason instanceof WorkspaceError && reason.reason === TAKEN_BACK;

let owner: PublicationResumer | null = null;

/** Starts the page's owner of publications (once); answers the function that stops it. */
export function startPublicationResumer(options?: PublicationResumerOptions): () => void {
  if (owner === null) {
    owner = new PublicationResumer(options);
    owner.start();
  }
  const started = owner;
  return () => {
    started.stop();
    if (owner === started) owner = null;
  };
}

/** The page's owner of publications, or null before it started. */
export const pagePublicationResumer = (): PublicationResumer | null => owner;
