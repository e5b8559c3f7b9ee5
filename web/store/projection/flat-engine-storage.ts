// One open workspace: its store, the engine storage interface over it and,
// once createLocalEngine built them, its engine and write journal. The
// object is itself the interface, so the store behind an interface, the
// interface of a store and the engine's refresh are fields of one object.
// Delivery is not the engine's here: the sync runner drives the store
// directly, so every member that would deliver refuses, and the engine's own
// sync loop cannot run over this storage by mistake.

import { applyTableOps } from '../../engine/apply-table-ops';
import {
  DELIVERY_MEMBERS,
  type DeliveryMembers,
  type EngineStorage,
  type FailedMutation,
  type FoundRow,
  type PendingMutation,
  type SchemaVersions,
  type StorageWrite,
} from '../../engine/engine-storage';
import type { MutationRecord } from '../../engine/mutation-record';
import type { WorkspaceRow } from '../../engine/record-key';
import type { ByTable, RowOp } from '../../engine/row-op';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { WorkspaceError } from '../../engine/workspace-error';
import { SYNCED_TABLES } from '../../engine/workspace-tables';
import type { WriteJournal } from '../../engine/write-journal';
import type { FlatWorkspaceStore } from '../flat-workspace-store';
import { pending } from '../outbox/local-write';
import type { OutboxEntry } from '../outbox/outbox-entry';
import { discardRejected, rejected } from '../rejections/rejected-writes';
import { projectKeys, readVisibleRows, visibleRows } from './workspace-hydration';
import { tableOfKey } from './workspace-projection';
import { isObject } from '../../lib/is-object';

const SCHEMA_VERSIONS = { schemaVersion: 1, minReaderVersion: 1 } as const;

const firstOf = <T>(items: T[], limit?: number): T[] => (limit === undefined ? items : items.slice(0, Math.max(0, limit)));

const asPending = (entry: OutboxEntry): PendingMutation => ({ ...entry.mutation, id: entry.id, seq: entry.seq, status: 'pending' });

// The delivery members live on the prototype (below), one refusal for all.
export interface OpenWorkspace extends DeliveryMembers {}

export class OpenWorkspace implements EngineStorage {
  readonly store: FlatWorkspaceStore;
  /** The engine createLocalEngine built over this workspace; `resume` refreshes it after the runner's changes. */
  engine: WorkspaceEngine | null = null;
  /** The write journal that engine writes through, when it was given one. */
  journal: WriteJournal | null = null;

  constructor(store: FlatWorkspaceStore) {
    this.store = store;
  }

  loadRows(table: string): Promise<WorkspaceRow[]> {
    return visibleRows(this.store, table);
  }

  async hasAnyRow(): Promise<boolean> {
    return Object.values(await readVisibleRows(this.store)).some((rows) => rows.length > 0);
  }

  async getCursor(): Promise<number> {
    return (await this.store.readMetadata()).cursor ?? 0;
  }

  async changeCounter(): Promise<number> {
    const meta = await this.store.readMetadata();
    return typeof meta.projectionCounter === 'number' ? meta.projectionCounter : meta.counter;
  }

  writeBasis(counter: number): number | null {
    return this.store.writeBasis(counter);
  }

  applyLocal(table: string, operations: RowOp[], replayId?: string): Promise<StorageWrite> {
    return this.write({ [table]: operations }, null, replayId);
  }

  applyLocalMany(byTable: ByTable, replayId?: string): Promise<StorageWrite> {
    return this.write(byTable, null, replayId);
  }

  applyLocalAndEnqueue(table: string, operations: RowOp[], mutation: MutationRecord): Promise<StorageWrite> {
    return this.write({ [table]: operations }, mutation);
  }

  applyLocalManyAndEnqueue(byTable: ByTable, mutation: MutationRecord): Promise<StorageWrite> {
    return this.write(byTable, mutation);
  }

  enqueue(mutation: MutationRecord): Promise<StorageWrite> {
    return this.write({}, mutation);
  }

  async pending(limit?: number): Promise<PendingMutation[]> {
    return firstOf(await pending(this.store), limit).map(asPending);
  }

  async pendingCount(): Promise<number> {
    const meta = await this.store.readMetadata();
    return typeof meta.pendingCount === 'number' ? meta.pendingCount : (await pending(this.store)).length;
  }

  async failed(limit?: number): Promise<FailedMutation[]> {
    const failed: FailedMutation[] = [];
    for (const record of await rejected(this.store)) {
      if (!isObject(record) || !('operation' in record) || !isObject(record.operation)) continue;
      const operation = record.operation as Partial<OutboxEntry>;
      failed.push({
        ...(isObject(operation.mutation) ? operation.mutation : {}),
        id: operation.id,
        seq: operation.seq,
        status: 'failed',
        error: record.reason,
      } as FailedMutation);
    }
    return firstOf(failed, limit);
  }

  async failedCount(): Promise<number> {
    const meta = await this.store.readMetadata();
    return typeof meta.rejectedCount === 'number' ? meta.rejectedCount : 0;
  }

  async discarded(): Promise<never[]> {
    return [];
  }

  async discardedCount(): Promise<number> {
    return 0;
  }

  async findRow(id: string): Promise<FoundRow | null> {
    const rows = await readVisibleRows(this.store);
    for (const table of SYNCED_TABLES) {
      const doc = rows[table]?.find((row) => row.id === id);
      if (doc !== undefined) return { table, doc };
    }
    return null;
  }

  async schemaDirty(): Promise<boolean> {
    return false;
  }

  async schemaVersions(): Promise<SchemaVersions> {
    return { ...SCHEMA_VERSIONS };
  }

  async unconfirmedKeys(): Promise<string[]> {
    return (await pending(this.store)).flatMap((entry) => entry.patches.filter((patch) => patch.create).map((patch) => patch.key));
  }

  async confirmed(keys: readonly string[]): Promise<Set<string>> {
    return new Set(keys);
  }

  forgetDiscarded(id: string): Promise<void> {
    return discardRejected(this.store, id);
  }

  close(): Promise<void> {
    return this.store.close();
  }

  /**
   * Brings the engine up to date after the sync runner changed the store.
   * The changed keys alone are read and applied when the engine showed
   * exactly the state before the runner's commit; anything else in between,
   * and the engine hydrates in full instead.
   */
  async resume(keys?: readonly string[], before?: number, after?: number): Promise<void> {
    const { engine } = this;
    if (engine === null) return;
    if (keys === undefined || before === undefined) {
      await engine.resume();
      return;
    }
    const projection = await projectKeys(this.store, keys);
    const byTable = new Map<string, RowOp[]>();
    const deleted: string[] = [];
    for (const key of new Set(keys)) {
      const table = tableOfKey(key);
      if (table === null) continue;
      const row = projection.rows.get(key);
      const operation: RowOp =
        row !== undefined ? { type: 'upsert', key, doc: row } : { type: 'delete', key, doc: { id: key.slice(table.length + 1) } };
      if (row === undefined) deleted.push(key);
      let operations = byTable.get(table);
      if (operations === undefined) byTable.set(table, (operations = []));
      operations.push(operation);
    }
    const { counter } = projection.read;
    const apply = () => {
      for (const [table, operations] of byTable) applyTableOps(engine.root, table, operations);
      engine.undoLog.invalidateDeleted(deleted);
      projection.read.adopt();
    };
    if (counter !== after || !engine.adoptExternalProjection(before, counter, apply)) await engine.resume();
  }

  private write(byTable: ByTable, mutation: MutationRecord | null, replayId?: string): Promise<StorageWrite> {
    return this.store.write(byTable, mutation, replayId === undefined ? {} : { replayId });
  }
}

const ownedByRunner = async (): Promise<never> => {
  throw new WorkspaceError('operation_owned_by_workspace_runner');
};
for (const member of DELIVERY_MEMBERS) OpenWorkspace.prototype[member] = ownedByRunner;

/** The open workspace of the store; made on first ask, the same object every time after. */
export function openWorkspaceOf(store: FlatWorkspaceStore): OpenWorkspace {
  if (store.engineStorage instanceof OpenWorkspace) return store.engineStorage;
  const opened = new OpenWorkspace(store);
  store.engineStorage = opened;
  return opened;
}

/** The engine storage interface of the store: one per store. */
export function engineStorageOf(store: FlatWorkspaceStore): EngineStorage {
  return openWorkspaceOf(store);
}

/**
 * Calls the listener after each change of the store behind the interface
 * that its listeners are told of (a local write, an isolated or forgotten
 * rejection, a publication's refusal); answers the unsubscription, or null
 * for a storage that tells nobody of its changes.
 */
export function onStorageChange(storage: unknown, listener: () => void): (() => void) | null {
  return storage instanceof OpenWorkspace ? storage.store.onLocalWrite(listener) : null;
}

/** The store behind an interface made by engineStorageOf. */
export function flatStoreOf(storage: unknown): FlatWorkspaceStore {
  if (!(storage instanceof OpenWorkspace)) throw new WorkspaceError('not_flat_workspace_storage');
  return storage.store;
}
