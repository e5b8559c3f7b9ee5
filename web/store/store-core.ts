// The narrow contract every operation of the store is written against: the
// change cycle, change notification and what the engine last adopted. The
// operations of the subfolders (outbox, projection, rejections) and the
// network lease are free functions over it; FlatWorkspaceStore is the one
// implementation.
//
// What an implementation guarantees:
// - `change` reads the buckets asked for (and meta) at one counter, runs
//   compute on that read and commits its writes only while the counter is
//   still the one read; otherwise it reads and computes again. So compute
//   sees one coherent state and must have no effect beyond its answer: it
//   may run many times. A change of a copy being removed is refused with
//   "workspace_being_removed"; the meta record's counts are kept by the
//   cycle, never by compute.
// - `editChange` is the same cycle over the given keys of some buckets and
//   the queue's index (outbox/outbox-index.ts), all at one counter; the
//   index handed to compute describes exactly the outbox at the read's
//   counter. It may be kept between calls, but only while that counter is
//   the current one: another writer's commit makes the next call build it
//   again from a whole read. Compute takes what it needs of the index before
//   its first await (the store moves the index on with its own commits).
//   `readEntries` is the same read outside a change.
// - `indexedAt` inside compute reads single keys of another bucket at the
//   read's counter, or fails with WorkspaceConflict, which starts the next
//   attempt of the change.
// - `notify` calls every change listener, each in a microtask of its own;
//   an operation calls it after a commit whose effect listeners care for.
// - `database` reads outside a change are each coherent in themselves, and
//   nothing more.
// - `view` and `visibleIds` are changed only by `adoptView` (a hydration's
//   adopt) and by a write adding the id of the entry it queued.

import type { WorkspaceRow } from '../engine/record-key';
import type { WorkspaceBackend, WorkspaceBucket, WorkspaceReadResult, WorkspaceWrite } from './backend/workspace-backend';
import type { OutboxIndex } from './outbox/outbox-index';
import type { WorkspaceMeta } from './workspace-meta';

/** The writes of one change; may change meta in place, which the store then writes. */
export type ChangeCompute = (read: WorkspaceReadResult, meta: WorkspaceMeta) => readonly WorkspaceWrite[] | Promise<readonly WorkspaceWrite[]>;

/** The writes of an edit's change: the keyed read, the meta record and the queue's index at the read's counter. */
export type EditCompute = (
  read: WorkspaceReadResult,
  meta: WorkspaceMeta,
  outbox: OutboxIndex,
) => readonly WorkspaceWrite[] | Promise<readonly WorkspaceWrite[]>;

/** Some keys of some buckets and the queue's index, at one counter. */
export interface EditRead {
  read: WorkspaceReadResult;
  outbox: OutboxIndex;
}

/**
 * What the engine last adopted of a projection. A write decides from it what
 * the edit was based on. Adopting replaces entries of the maps, never changes
 * a row object in place.
 */
export interface AdoptedView {
  cursor: number | null;
  /**
   * The vault whose state the view holds (`viewVaultOf` of the meta record
   * it was read with; null before a binding). A write never bases an edit on
   * a view of another vault, or of none: after a publication is activated
   * the view still holds the unpublished rows until the engine reads again.
   * Absent only in a view set by hand, which counts as the current one.
   */
  vault?: string | null;
  /** Record key to the canonical row. */
  rows: Map<string, WorkspaceRow>;
  /** Record key to the revision record. */
  revisions: Map<string, unknown>;
  /** The ids of the outbox entries the engine's tables held when the view was adopted, as they were then. */
  visibleIds: Set<string>;
}

export interface StoreCore {
  readonly database: WorkspaceBackend;
  /** Answers the counter after the commit, or the read's when compute wrote nothing. */
  change(buckets: readonly WorkspaceBucket[], compute: ChangeCompute): Promise<number>;
  /** The change cycle of an edit: keys of the buckets (and the meta record) and the queue's index. */
  editChange(buckets: readonly WorkspaceBucket[], keys: readonly string[], compute: EditCompute): Promise<number>;
  readEntries(buckets: readonly WorkspaceBucket[], keys: readonly string[]): Promise<EditRead>;
  indexedAt(read: WorkspaceReadResult, bucket: WorkspaceBucket, keys: readonly string[]): Promise<Map<string, unknown>>;
  /** Records the projection counter a write read, by the counter it committed (the engine asks for it). */
  noteWriteBasis(counter: number, basis: number): void;
  notify(): void;
  /** Null until the engine adopts its first hydration. */
  view: AdoptedView | null;
  /**
   * The ids of the outbox entries whose patches the engine's tables hold now:
   * those of the adopted view and every entry queued since. Writes decide
   * which queued entries a new edit follows from this set alone.
   */
  readonly visibleIds: Set<string>;
}

/** The vault a view read with this meta record holds. */
export const viewVaultOf = (meta: Pick<WorkspaceMeta, 'binding'>): string | null =>
  meta.binding === null ? null : `${meta.binding.id}:${meta.binding.incarnation}`;

/**
 * Makes the view what the engine shows (a partial refresh passes the view it
 * updated in place) and the visible set the ids it holds: the one place the
 * two are set together.
 */
export function adoptView(store: Pick<StoreCore, 'view' | 'visibleIds'>, view: AdoptedView, ids: readonly string[]): void {
  view.visibleIds = new Set(ids);
  store.view = view;
  store.visibleIds.clear();
  for (const id of ids) store.visibleIds.add(id);
}
