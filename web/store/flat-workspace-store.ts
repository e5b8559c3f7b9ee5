// The local store of one workspace in the format "flat-v1", on one backend.
// Every change reads what it needs, computes its writes and commits them with
// the counter it read; when another writer (a window, a background worker)
// committed in between, the commit is refused and the change starts again
// from a fresh read. That counter check is the only coordination there is, so
// compute must have no effect beyond its answer: it may run many times.

import type { EngineStorage, HydrationRead, StorageWrite } from '../engine/engine-storage';
import type { MutationRecord } from '../engine/mutation-record';
import type { ByTable } from '../engine/row-op';
import { WorkspaceError } from '../engine/workspace-error';
import { canonicalJson } from '../lib/canonical-json';
import { compactJson, compareUtf8, storedFormInPlace } from '../lib/stored-json';
import { randomUuid } from '../lib/random-uuid';
import type { WorkspaceBackend, WorkspaceBucket, WorkspaceEntry, WorkspaceReadResult, WorkspaceWrite } from './backend/workspace-backend';
import { WorkspaceConflict } from './backend/workspace-conflict';
import { write, type WriteOptions } from './outbox/local-write';
import { readHydration } from './projection/workspace-hydration';
import { OutboxIndex } from './outbox/outbox-index';
import type { AdoptedView, ChangeCompute, EditCompute, EditRead, StoreCore } from './store-core';
import { META_KEY, metaWrite, parseWorkspaceMeta, storedMeta, type SyncIntent, type WorkspaceBinding, type WorkspaceMeta } from './workspace-meta';

const CHANGE_ATTEMPTS = 64;
const INITIALIZE_ATTEMPTS = 32;
const REMOVAL_ATTEMPTS = 64;
/** Recent writes whose basis the engine may still ask for. */
const WRITE_BASES_KEPT = 8;

export interface InitializeOptions {
  binding?: WorkspaceBinding;
  intent?: SyncIntent;
  initialized?: boolean;
  cutoverId?: string;
}

export type LocalWriteListener = () => void;

/**
 * What this store's last change committed: the meta record in its stored
 * text, whether the meta bucket holds nothing else, and the jobs bucket
 * whole when the store knows it (its values as a read answers them, shared,
 * never changed: a rewrite makes a new value). It holds only while that
 * counter is the current one, which no read is needed to trust: a change
 * computed on it commits against that counter, and the commit is refused
 * once any other commit came in between.
 */
interface KeptMeta {
  counter: number;
  text: string;
  alone: boolean;
  jobs: ReadonlyMap<string, unknown> | null;
}

const KEPT_BUCKETS: ReadonlySet<WorkspaceBucket> = new Set<WorkspaceBucket>(['meta', 'jobs', 'outbox']);

/** Fails with "wrong_workspace" unless the record holds this binding (in any key order). */
export function assertSameBinding(meta: WorkspaceMeta, binding: WorkspaceBinding): void {
  if (canonicalJson(binding) !== canonicalJson(meta.binding)) throw new WorkspaceError('wrong_workspace');
}

export class FlatWorkspaceStore implements StoreCore {
  readonly database: WorkspaceBackend;
  view: AdoptedView | null = null;
  readonly visibleIds = new Set<string>();
  readonly listeners = new Set<LocalWriteListener>();
  /** The engine storage interface over this store, made on first ask (engineStorageOf): one per store. */
  engineStorage: EngineStorage | null = null;
  /** The queue's index, valid only at its own counter (outbox/outbox-index.ts). */
  private outboxIndex: OutboxIndex | null = null;
  /** The meta record this store last committed (KeptMeta). */
  private keptMeta: KeptMeta | null = null;
  /** Database counter of a recent write of this store to the projection counter that write read. */
  private readonly writeBases = new Map<number, number>();

  /** Set once initialize found or made the meta record. */
  private opened = false;

  constructor(database: WorkspaceBackend) {
    this.database = database;
  }

  /**
   * The record of a change's read. A store that had its record finds none,
   * in a database whose counter is back at 0, only when the file was removed
   * or emptied under it (the host then made a new one): said as that.
   */
  private metaOf(read: WorkspaceReadResult): WorkspaceMeta {
    if (this.opened && read.counter === 0 && storedMeta(read) === undefined) throw new WorkspaceError('workspace_file_lost');
    return parseWorkspaceMeta(read);
  }

  /** Creates the meta record when there is none; a stored record is never changed here. */
  async initialize(options: InitializeOptions = {}): Promise<void> {
    for (let attempt = 0; attempt < INITIALIZE_ATTEMPTS; attempt++) {
      const read = await this.database.read(['meta']);
      if (storedMeta(read) !== undefined) {
        const meta = parseWorkspaceMeta(read);
        if (options.binding !== undefined) assertSameBinding(meta, options.binding);
        this.opened = true;
        return;
      }
      const bound = options.binding !== undefined;
      const record: WorkspaceMeta = {
        format: 'flat-v1',
        mode: bound ? 'bound' : 'local',
        binding: bound ? { ...options.binding! } : null,
        intent: options.intent ?? 'off',
        generation: randomUuid(),
        initialized: options.initialized ?? !bound,
        cursor: bound ? null : 0,
        cutoverId: options.cutoverId ?? null,
        deviceId: randomUuid(),
        authoredCounter: 0,
        sequence: 0,
        removalToken: null,
        lease: null,
        counter: read.counter,
        projectionCounter: 0,
        pendingCount: 0,
        rejectedCount: 0,
      };
      try {
        const writes = [metaWrite(record)];
        this.keptMeta = null;
        const { counter } = await this.database.commit({ expectedCounter: read.counter, writes });
        this.advanceIndex(read.counter, writes, counter);
        this.opened = true;
        return;
      } catch (error) {
        if (!(error instanceof WorkspaceConflict)) throw error;
      }
    }
    throw new WorkspaceConflict();
  }

  /**
   * Reads the buckets (and meta), computes the writes and commits them against
   * the counter read, computing again after a conflict. Answers the counter
   * after the commit, or the read's when compute wrote nothing.
   */
  async change(buckets: readonly WorkspaceBucket[], compute: ChangeCompute): Promise<number> {
    const names = [...new Set<WorkspaceBucket>([...buckets, 'meta'])];
    for (let attempt = 0; attempt < CHANGE_ATTEMPTS; attempt++) {
      // A change of the meta record alone starts from the record as this
      // store committed it. A commit on it is refused if anything came in
      // between; a failure or nothing to write holds once a read of the
      // counter alone finds it unchanged, else a fresh read decides.
      const kept = attempt === 0 && names.every((name) => KEPT_BUCKETS.has(name)) ? await this.keptRead(names, true) : null;
      const read = kept ?? (await this.database.read(names));
      const meta = this.metaOf(read);
      if (meta.removalToken != null) throw new WorkspaceError('workspace_being_removed');
      let writes: readonly WorkspaceWrite[];
      try {
        writes = await compute(read, meta);
      } catch (error) {
        if (error instanceof WorkspaceConflict) continue;
        if (kept !== null && !(await this.stillAt(read.counter))) continue;
        throw error;
      }
      if (writes.length === 0) {
        if (kept !== null && !(await this.stillAt(read.counter))) continue;
        return read.counter;
      }
      const outbox = read.buckets.outbox;
      const whole = { alone: (read.buckets.meta ?? []).every((entry) => entry.key === META_KEY), jobs: names.includes('jobs') ? read.buckets.jobs ?? [] : null };
      const counter = await this.commitChange(read, meta, names, writes, Array.isArray(outbox) ? new Set(outbox.map((entry) => entry.key)) : undefined, whole);
      if (counter !== null) return counter;
    }
    throw new WorkspaceConflict();
  }

  /**
   * The change cycle of an edit: the given keys of the buckets (and the meta
   * record), and the queue through its index, all at one counter; so an edit
   * costs what it touches, not what the workspace holds. Counts as a change
   * over the buckets and the outbox.
   */
  async editChange(buckets: readonly WorkspaceBucket[], keys: readonly string[], compute: EditCompute): Promise<number> {
    const names = [...new Set<WorkspaceBucket>([...buckets, 'meta'])];
    const wanted = [...new Set([META_KEY, ...keys])];
    for (let attempt = 0; attempt < CHANGE_ATTEMPTS; attempt++) {
      // An edit of the queue and the meta record alone starts from what this
      // store committed last (the record and the queue's index), as change does.
      const kept = attempt === 0 && wanted.length === 1 && names.every((name) => name === 'meta' || name === 'outbox') ? await this.keptRead(names, false) : null;
      const read = kept ?? (await this.database.readEntries(names, wanted));
      const meta = this.metaOf(read);
      if (meta.removalToken != null) throw new WorkspaceError('workspace_being_removed');
      const outbox = await this.outboxAt(read.counter);
      if (outbox === null) continue;
      let writes: readonly WorkspaceWrite[];
      try {
        writes = await compute(read, meta, outbox);
      } catch (error) {
        if (error instanceof WorkspaceConflict) continue;
        if (kept !== null && !(await this.stillAt(read.counter))) continue;
        throw error;
      }
      if (writes.length === 0) {
        if (kept !== null && !(await this.stillAt(read.counter))) continue;
        return read.counter;
      }
      const counter = await this.commitChange(read, meta, [...names, 'outbox'], writes, outbox.keys(), null);
      if (counter !== null) return counter;
    }
    throw new WorkspaceConflict();
  }

  /** Some keys of some buckets and the queue's index, at one counter. */
  async readEntries(buckets: readonly WorkspaceBucket[], keys: readonly string[]): Promise<EditRead> {
    for (let attempt = 0; attempt < CHANGE_ATTEMPTS; attempt++) {
      const read = await this.database.readEntries(buckets, keys);
      const outbox = await this.outboxAt(read.counter);
      if (outbox !== null) return { read, outbox };
    }
    throw new WorkspaceConflict();
  }

  /** Records that a write of this store committed `counter` on a read whose projection counter was `basis`. */
  noteWriteBasis(counter: number, basis: number): void {
    this.writeBases.set(counter, basis);
    // Only the latest few matter: the engine asks right after each write.
    for (const older of this.writeBases.keys()) {
      if (this.writeBases.size <= WRITE_BASES_KEPT) break;
      this.writeBases.delete(older);
    }
  }

  /** The projection counter the write of this store that committed `counter` read, when known. */
  writeBasis(counter: number): number | null {
    return this.writeBases.get(counter) ?? null;
  }

  // The meta record's counts, the store's final meta put, and the commit;
  // null when another writer committed first.
  private async commitChange(
    read: WorkspaceReadResult,
    meta: WorkspaceMeta,
    names: readonly WorkspaceBucket[],
    writes: readonly WorkspaceWrite[],
    outboxKeys: ReadonlySet<string> | undefined,
    whole: { alone: boolean; jobs: readonly WorkspaceEntry[] | null } | null,
  ): Promise<number | null> {
    keepMetaCounts(meta, names, read.counter, writes, outboxKeys);
    const committed = [...writes.filter((write) => !(write.bucket === 'meta' && write.key === META_KEY)), metaWrite(meta)];
    const before = this.keptMeta?.counter === read.counter ? this.keptMeta : null;
    this.keptMeta = null;
    try {
      const { counter } = await this.database.commit({ expectedCounter: read.counter, writes: committed });
      this.advanceIndex(read.counter, committed, counter);
      const alone = (whole?.alone ?? before?.alone ?? false) && committed.every((write) => write.bucket !== 'meta' || (write.key === META_KEY && !write.clear && !write.delete));
      const jobs = whole?.jobs != null ? new Map(whole.jobs.map(({ key, value }) => [key, value])) : before?.jobs ?? null;
      this.keptMeta = { counter, text: compactJson(meta), alone, jobs: jobs === null ? null : jobsAfter(jobs, committed) };
      return counter;
    } catch (error) {
      if (!(error instanceof WorkspaceConflict)) throw error;
      return null;
    }
  }

  // Whether the database is still at the counter: a read of no bucket.
  private async stillAt(counter: number): Promise<boolean> {
    return (await this.database.readEntries([], [])).counter === counter;
  }

  // A read as the database would answer it at the kept counter: of the
  // buckets whole, or of the meta record alone in each (for the queue, no
  // entry: the index holds it, built first if need be); null when something
  // asked for is not kept.
  private async keptRead(names: readonly WorkspaceBucket[], whole: boolean): Promise<WorkspaceReadResult | null> {
    const kept = this.keptMeta;
    if (kept === null) return null;
    const index = names.includes('outbox') ? await this.outboxAt(kept.counter) : null;
    const buckets: WorkspaceReadResult['buckets'] = {};
    for (const name of names) {
      if (name === 'meta') {
        if (whole && !kept.alone) return null;
        buckets.meta = [{ key: META_KEY, value: JSON.parse(kept.text) as unknown }];
      } else if (name === 'jobs') {
        if (kept.jobs === null) return null;
        buckets.jobs = [...kept.jobs.keys()].sort(compareUtf8).map((key) => ({ key, value: kept.jobs!.get(key) }));
      } else if (name === 'outbox' && index !== null) {
        if (!whole) {
          if (index.keys().has(META_KEY)) return null;
          buckets.outbox = [];
          continue;
        }
        // Only a queue of valid entries alone is all in the index.
        const queue = index.withQueue({ buckets: {}, counter: kept.counter }).buckets.outbox!;
        if (queue.length !== index.keys().size) return null;
        buckets.outbox = queue;
      } else return null;
    }
    return { buckets, counter: kept.counter };
  }

  // The index at the counter: the kept one while it is still current, else
  // one built from a whole read of the outbox. Null when that read found the
  // database moved on already (the caller reads again).
  private async outboxAt(counter: number): Promise<OutboxIndex | null> {
    if (this.outboxIndex !== null && this.outboxIndex.counter === counter) return this.outboxIndex;
    const read = await this.database.read(['outbox']);
    this.outboxIndex = OutboxIndex.of(read);
    return read.counter === counter ? this.outboxIndex : null;
  }

  // A commit against the index's own counter moves it on; any other leaves
  // it behind, to be built again when next asked for.
  private advanceIndex(expected: number, writes: readonly WorkspaceWrite[], counter: number): void {
    if (this.outboxIndex !== null && this.outboxIndex.counter === expected) this.outboxIndex.advance(writes, counter);
  }

  /** Inside a change: single keys of another bucket, refused unless still at the read's counter. */
  async indexedAt(read: WorkspaceReadResult, bucket: WorkspaceBucket, keys: readonly string[]): Promise<Map<string, unknown>> {
    const answer = await this.database.readKeys(bucket, keys);
    if (answer.counter !== read.counter) throw new WorkspaceConflict();
    return new Map((answer.buckets[bucket] ?? []).map((entry) => [entry.key, entry.value]));
  }

  async readMetadata(): Promise<WorkspaceMeta> {
    return parseWorkspaceMeta(await this.database.read(['meta']));
  }

  /**
   * Marks the copy as being removed: from then on every change is refused and
   * running network work is cut off. Committed directly, not as a change: a
   * change would refuse once the mark is set, and the removal needs none of
   * its bookkeeping.
   */
  async beginRemoval(): Promise<void> {
    for (let attempt = 0; attempt < REMOVAL_ATTEMPTS; attempt++) {
      const read = await this.database.read(['meta']);
      const meta = parseWorkspaceMeta(read);
      if (meta.removalToken != null) return;
      meta.removalToken = randomUuid();
      meta.generation = randomUuid();
      meta.lease = null;
      try {
        const writes = [metaWrite(meta)];
        this.keptMeta = null;
        const { counter } = await this.database.commit({ expectedCounter: read.counter, writes });
        this.advanceIndex(read.counter, writes, counter);
      } catch (error) {
        if (error instanceof WorkspaceConflict) continue;
        throw error;
      }
      this.notify();
      return;
    }
    throw new WorkspaceConflict();
  }

  onLocalWrite(listener: LocalWriteListener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Calls every listener, each in a microtask of its own, so one that throws keeps none of the others from running. */
  notify(): void {
    for (const listener of this.listeners) {
      queueMicrotask(() => {
        // Closing ends notifications, also those already queued.
        if (this.listeners.has(listener)) listener();
      });
    }
  }

  async close(): Promise<void> {
    this.listeners.clear();
    await this.database.close();
  }

  /**
   * Records a local edit (outbox/local-write.ts). A method of the store, not
   * only a function over it: the engine storage interface and the journal's
   * replay write through here, which is where a session can watch or cut off
   * the writes of one store.
   */
  write(byTable: ByTable, mutation?: MutationRecord | null, options?: WriteOptions): Promise<StorageWrite> {
    return write(this, byTable, mutation, options);
  }

  /** The whole projected workspace for the engine (projection/workspace-hydration.ts); its one source of full hydrations. */
  readHydration(): Promise<HydrationRead> {
    return readHydration(this);
  }
}

// The jobs bucket once the writes are applied, each value put as a read
// would answer it (sharing what is in stored order already); null when a
// value is more than plain data (the bucket is read again next time).
function jobsAfter(jobs: ReadonlyMap<string, unknown>, writes: readonly WorkspaceWrite[]): ReadonlyMap<string, unknown> | null {
  if (!writes.some((write) => write.bucket === 'jobs')) return jobs;
  const after = new Map(jobs);
  for (const write of writes) {
    if (write.bucket !== 'jobs') continue;
    if (write.clear) after.clear();
    else if (write.delete) after.delete(write.key!);
    else {
      const stored = storedFormInPlace(write.value);
      if (stored === undefined) return null;
      after.set(write.key!, stored);
    }
  }
  return after;
}

// How many outbox keys there are once the writes are applied to those read,
// without copying the keys read (a long queue would be copied on every commit).
function countAfter(read: ReadonlySet<string>, writes: readonly WorkspaceWrite[]): number {
  let cleared = false;
  let count = read.size;
  const changed = new Map<string, boolean>();
  for (const write of writes) {
    if (write.bucket !== 'outbox') continue;
    if (write.clear) {
      cleared = true;
      changed.clear();
      count = 0;
      continue;
    }
    const key = write.key!;
    const present = changed.get(key) ?? (!cleared && read.has(key));
    const now = !write.delete;
    if (present !== now) count += now ? 1 : -1;
    changed.set(key, now);
  }
  return count;
}

// The counts the meta record carries so readers need not scan the buckets.
// `outboxKeys` are every key of the outbox as read, when the change read it.
function keepMetaCounts(
  meta: WorkspaceMeta,
  names: readonly WorkspaceBucket[],
  readCounter: number,
  writes: readonly WorkspaceWrite[],
  outboxKeys: ReadonlySet<string> | undefined,
): void {
  const touchesProjection = (bucket: string) => bucket === 'records' || bucket === 'outbox';
  if (names.some(touchesProjection) || writes.some((write) => touchesProjection(write.bucket))) {
    meta.projectionCounter = readCounter + 1;
  }

  if (outboxKeys !== undefined) meta.pendingCount = countAfter(outboxKeys, writes);

  let rejected = typeof meta.rejectedCount === 'number' ? meta.rejectedCount : 0;
  for (const write of writes) {
    if (write.bucket !== 'rejected' || write.clear) continue;
    rejected += write.delete ? -1 : 1;
  }
  meta.rejectedCount = Math.max(0, rejected);
}
