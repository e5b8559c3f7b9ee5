// The reads that hand the projection to the engine: a full hydration, and
// the partial refresh of some keys after the sync runner changed them. Each
// answers an adopt function; calling it records in the store what the
// engine now shows (the adopted view), which later writes are based on.

import { canonicalJson } from '../../lib/canonical-json';
import type { HydrationRead, RowsByTable } from '../../engine/engine-storage';
import type { WorkspaceRow } from '../../engine/record-key';
import { WorkspaceError } from '../../engine/workspace-error';
import { isWorkspaceTable } from '../../engine/workspace-tables';
import { isOutboxEntry, outboxEntries, type OutboxEntry } from '../outbox/outbox-entry';
import type { QuarantinedRecord } from '../rejections/rejected-writes';
import { rejectionJobWrite } from '../rejections/rejection-reports';
import { deleteWrite, putWrite, type WorkspaceEntry, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import { WorkspaceConflict } from '../backend/workspace-conflict';
import { adoptView, viewVaultOf, type StoreCore } from '../store-core';
import { parseWorkspaceMeta, projectionCounterOf } from '../workspace-meta';
import { bucketMap, deletedKeys, projectRows, projectTables, rowsByTable } from './workspace-projection';

/** Rounds of moving invalid outbox values aside before a hydration gives up. */
const HYDRATION_ATTEMPTS = 64;
/** Attempts at reading the keys of a partial refresh at one counter. */
const PROJECTION_ATTEMPTS = 64;

const INVALID_LOCAL_OPERATION = 'invalid_local_operation';

type Store = StoreCore;

// How many full hydrations this page has read: the end-to-end tests tell a
// partial refresh from a full one by it.
let fullHydrations = 0;

/** The number of full hydrations read so far on this page. */
export const fullHydrationCount = (): number => fullHydrations;

/**
 * The whole projected workspace. Outbox values that are not entries are
 * moved to rejected first, so what the engine shows never rests on a value
 * no reader of the queue would use.
 */
export async function readHydration(store: Store): Promise<HydrationRead> {
  fullHydrations += 1;
  for (let attempt = 0; attempt < HYDRATION_ATTEMPTS; attempt++) {
    const read = await store.database.read(['meta', 'records', 'revisions', 'outbox']);
    const meta = parseWorkspaceMeta(read);
    if (meta.mode === 'bound' && !meta.initialized) throw new WorkspaceError('download_required');
    const stored = read.buckets.outbox ?? [];
    const invalid = stored.filter((entry) => !isOutboxEntry(entry.value));
    if (invalid.length > 0) {
      await quarantine(store, invalid);
      continue;
    }

    const records = bucketMap(read, 'records');
    const revisions = bucketMap(read, 'revisions');
    // Every value passed the check above: only the sort is left.
    const entries = (stored.map((entry) => entry.value) as OutboxEntry[]).sort((a, b) => a.seq - b.seq);
    const projected = projectTables(read.buckets.records ?? [], records, revisions, entries);
    const ids = entries.map((entry) => entry.id);
    return {
      rows: projected.rows,
      deletedKeys: deletedKeys(revisions, projected),
      counter: projectionCounterOf(meta, read),
      adopt: () =>
        adoptView(
          store,
          { cursor: meta.cursor, vault: viewVaultOf(meta), rows: records as Map<string, WorkspaceRow>, revisions, visibleIds: new Set() },
          ids,
        ),
    };
  }
  throw new WorkspaceConflict();
}

// Moves the values aside only while each is still the one the hydration saw:
// a value another writer replaced meanwhile is judged again on the next read.
async function quarantine(store: Store, invalid: readonly WorkspaceEntry[]): Promise<void> {
  const seen = new Map(invalid.map((stored) => [stored.key, canonicalJson(stored.value)]));
  let moved = 0;
  await store.change(['outbox'], (read) => {
    moved = 0;
    const at = new Date().toISOString();
    const writes: WorkspaceWrite[] = [];
    for (const { key, value } of read.buckets.outbox ?? []) {
      if (!seen.has(key) || canonicalJson(value) !== seen.get(key)) continue;
      const record: QuarantinedRecord = { original: value, reason: INVALID_LOCAL_OPERATION, at };
      writes.push(
        putWrite('rejected', key, record),
        deleteWrite('outbox', key),
        rejectionJobWrite(read, key, member(member(value, 'command'), 'action'), INVALID_LOCAL_OPERATION, member(value, 'hash')),
      );
      moved += 1;
    }
    return writes;
  });
  if (moved > 0) store.notify();
}

const member = (value: unknown, name: string): unknown =>
  typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[name] : undefined;

/** A partial projection: the read, and the projected rows by record key. */
export interface KeysProjection {
  read: HydrationRead;
  rows: Map<string, WorkspaceRow>;
}

/**
 * The projection of some record keys, read at one counter: the whole outbox
 * with only those records and revisions. A key's projection depends on that
 * key alone, so this is exactly the full projection restricted to them.
 */
export async function projectKeys(store: Store, keys: readonly string[]): Promise<KeysProjection> {
  const wanted = [...new Set(keys)];
  const wantedSet = new Set(wanted);
  for (let attempt = 0; attempt < PROJECTION_ATTEMPTS; attempt++) {
    const read = await store.database.read(['meta', 'outbox']);
    const meta = parseWorkspaceMeta(read);
    const recordsRead = await store.database.readKeys('records', wanted);
    const revisionsRead = await store.database.readKeys('revisions', wanted);
    if (recordsRead.counter !== read.counter || revisionsRead.counter !== read.counter) continue;

    const records = bucketMap(recordsRead, 'records');
    const revisions = bucketMap(revisionsRead, 'revisions');
    const entries = outboxEntries(read);
    const projected = projectRows(records, revisions, entries, (key) => wantedSet.has(key));
    const ids = entries.map((entry) => entry.id);
    return {
      rows: projected,
      read: {
        rows: rowsByTable(projected),
        deletedKeys: deletedKeys(revisions, projected, wanted),
        counter: projectionCounterOf(meta, read),
        adopt: () => {
          const { view } = store;
          if (view === null) return;
          // Entries of the maps are replaced, never a row object changed: a
          // write may hold rows of the old view.
          for (const key of wanted) {
            const row = records.get(key);
            if (row === undefined) view.rows.delete(key);
            else view.rows.set(key, row as WorkspaceRow);
            const revision = revisions.get(key);
            if (revision === undefined) view.revisions.delete(key);
            else view.revisions.set(key, revision);
          }
          // Only a whole read makes the view another vault's (its `vault` stays): its other keys hold the old one.
          view.cursor = meta.cursor;
          adoptView(store, view, ids);
        },
      },
    };
  }
  throw new WorkspaceConflict();
}

/** A hydration limited to the keys, whose adopt updates only those keys of the adopted view. */
export async function readVisibleProjection(store: Store, keys: readonly string[]): Promise<HydrationRead> {
  return (await projectKeys(store, keys)).read;
}

/** The projected rows of one workspace table; none for a table this build does not know. */
export async function visibleRows(store: Pick<Store, 'database'>, table: string): Promise<WorkspaceRow[]> {
  if (!isWorkspaceTable(table)) return [];
  const read = await store.database.read(['records', 'revisions', 'outbox']);
  const prefix = `${table}/`;
  const projected = projectRows(bucketMap(read, 'records'), bucketMap(read, 'revisions'), outboxEntries(read), (key) => key.startsWith(prefix));
  return [...projected.values()];
}

/** All projected rows by table; with keys, only the rows of those record keys. */
export async function readVisibleRows(store: Store, keys?: readonly string[]): Promise<RowsByTable> {
  if (keys !== undefined) return (await readVisibleProjection(store, keys)).rows;
  const read = await store.database.read(['records', 'revisions', 'outbox']);
  return projectTables(read.buckets.records ?? [], bucketMap(read, 'records'), bucketMap(read, 'revisions'), outboxEntries(read)).rows;
}
