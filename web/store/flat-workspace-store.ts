// The local store of one workspace in the format "flat-v1", on one backend.
// Every change reads what it needs, computes its writes and commits them with
// the counter it read; when another writer (a window, a background worker)
// committed in between, the commit is refused and the change starts again
// from a fresh read. That counter check is the only coordination there is, so
// compute must have no effect beyond its answer: it may run many times.

import type { EngineStorage, HydrationRead } from '../engine/engine-storage';
import type { MutationRecord } from '../engine/mutation-record';
import type { ByTable } from '../engine/row-op';
import { WorkspaceError } from '../engine/workspace-error';
import { canonicalJson } from '../lib/canonical-json';
import { randomUuid } from '../lib/random-uuid';
import type { WorkspaceBackend, WorkspaceBucket, WorkspaceReadResult, WorkspaceWrite } from './backend/workspace-backend';
import { WorkspaceConflict } from './backend/workspace-conflict';
import { write, type WriteOptions } from './outbox/local-write';
import { readHydration } from './projection/workspace-hydration';
import type { AdoptedView, ChangeCompute, StoreCore } from './store-core';
import { META_KEY, metaWrite, parseWorkspaceMeta, storedMeta, type SyncIntent, type WorkspaceBinding, type WorkspaceMeta } from './workspace-meta';

const CHANGE_ATTEMPTS = 64;
const INITIALIZE_ATTEMPTS = 32;
const REMOVAL_ATTEMPTS = 64;

export interface InitializeOptions {
  binding?: WorkspaceBinding;
  intent?: SyncIntent;
  initialized?: boolean;
  cutoverId?: string;
}

export type LocalWriteListener = () => void;

export class FlatWorkspaceStore implements StoreCore {
  readonly database: WorkspaceBackend;
  view: AdoptedView | null = null;
  readonly visibleIds = new Set<string>();
  readonly listeners = new Set<LocalWriteListener>();
  /** The engine storage interface over this store, made on first ask (engineStorageOf): one per store. */
  engineStorage: EngineStorage | null = null;

  constructor(database: WorkspaceBackend) {
    this.database = database;
  }

  /** Creates the meta record when there is none; a stored record is never changed here. */
  async initialize(options: InitializeOptions = {}): Promise<void> {
    for (let attempt = 0; attempt < INITIALIZE_ATTEMPTS; attempt++) {
      const read = await this.database.read(['meta']);
      if (storedMeta(read) !== undefined) {
        const meta = parseWorkspaceMeta(read);
        if (options.binding !== undefined && canonicalJson(options.binding) !== canonicalJson(meta.binding)) {
          throw new WorkspaceError('wrong_workspace');
        }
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
        await this.database.commit({ expectedCounter: read.counter, writes: [metaWrite(record)] });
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
      const read = await this.database.read(names);
      const meta = parseWorkspaceMeta(read);
      if (meta.removalToken != null) throw new WorkspaceError('workspace_being_removed');
      let writes: readonly WorkspaceWrite[];
      try {
        writes = await compute(read, meta);
      } catch (error) {
        if (error instanceof WorkspaceConflict) continue;
        throw error;
      }
      if (writes.length === 0) return read.counter;
      keepMetaCounts(meta, names, read, writes);
      const committed = [...writes.filter((write) => !(write.bucket === 'meta' && write.key === META_KEY)), metaWrite(meta)];
      try {
        const { counter } = await this.database.commit({ expectedCounter: read.counter, writes: committed });
        return counter;
      } catch (error) {
        if (!(error instanceof WorkspaceConflict)) throw error;
      }
    }
    throw new WorkspaceConflict();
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
        await this.database.commit({ expectedCounter: read.counter, writes: [metaWrite(meta)] });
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
  write(byTable: ByTable, mutation?: MutationRecord | null, options?: WriteOptions): Promise<number> {
    return write(this, byTable, mutation, options);
  }

  /** The whole projected workspace for the engine (projection/workspace-hydration.ts); its one source of full hydrations. */
  readHydration(): Promise<HydrationRead> {
    return readHydration(this);
  }
}

// The counts the meta record carries so readers need not scan the buckets.
function keepMetaCounts(meta: WorkspaceMeta, names: readonly WorkspaceBucket[], read: WorkspaceReadResult, writes: readonly WorkspaceWrite[]): void {
  const touchesProjection = (bucket: string) => bucket === 'records' || bucket === 'outbox';
  if (names.some(touchesProjection) || writes.some((write) => touchesProjection(write.bucket))) {
    meta.projectionCounter = read.counter + 1;
  }

  const outbox = read.buckets.outbox;
  if (Array.isArray(outbox)) {
    const keys = new Set(outbox.map((entry) => entry.key));
    for (const write of writes) {
      if (write.bucket !== 'outbox') continue;
      if (write.clear) keys.clear();
      else if (write.delete) keys.delete(write.key!);
      else keys.add(write.key!);
    }
    meta.pendingCount = keys.size;
  }

  let rejected = typeof meta.rejectedCount === 'number' ? meta.rejectedCount : 0;
  for (const write of writes) {
    if (write.bucket !== 'rejected' || write.clear) continue;
    rejected += write.delete ? -1 : 1;
  }
  meta.rejectedCount = Math.max(0, rejected);
}
