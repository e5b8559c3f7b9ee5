// The engine's storage interface over a flat-v1 store. Delivery is not the
// engine's here: the sync runner drives the store directly, so every member
// that would deliver refuses, and the engine's own sync loop cannot run over
// this storage by mistake.

import type { EngineStorage, FailedMutation, PendingMutation } from '../../engine/engine-storage';
import type { MutationRecord } from '../../engine/mutation-record';
import { WorkspaceError } from '../../engine/workspace-error';
import { SYNCED_TABLES } from '../../engine/workspace-tables';
import type { FlatWorkspaceStore } from '../flat-workspace-store';
import type { OutboxEntry } from '../outbox/outbox-entry';

const storages = new WeakMap<FlatWorkspaceStore, EngineStorage>();
const stores = new WeakMap<object, FlatWorkspaceStore>();

const SCHEMA_VERSIONS = { schemaVersion: 1, minReaderVersion: 1 } as const;

const ownedByRunner = async (): Promise<never> => {
  throw new WorkspaceError('operation_owned_by_workspace_runner');
};

const firstOf = <T>(items: T[], limit?: number): T[] => (limit === undefined ? items : items.slice(0, Math.max(0, limit)));

const asPending = (entry: OutboxEntry): PendingMutation => ({ ...entry.mutation, id: entry.id, seq: entry.seq, status: 'pending' });

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null;

/** The interface of the store; the same object every time it is asked for. */
export function engineStorageOf(store: FlatWorkspaceStore): EngineStorage {
  const known = storages.get(store);
  if (known !== undefined) return known;

  const write = (byTable: Parameters<FlatWorkspaceStore['write']>[0], mutation: MutationRecord | null, replayId?: string) =>
    store.write(byTable, mutation, replayId === undefined ? {} : { replayId });

  const storage: EngineStorage = {
    loadRows: (table) => store.visibleRows(table),
    hasAnyRow: async () => Object.values(await store.readVisibleRows()).some((rows) => rows.length > 0),
    getCursor: async () => (await store.readMetadata()).cursor ?? 0,
    changeCounter: async () => {
      const meta = await store.readMetadata();
      return typeof meta.projectionCounter === 'number' ? meta.projectionCounter : meta.counter;
    },
    applyLocal: (table, operations, replayId) => write({ [table]: operations }, null, replayId),
    applyLocalMany: (byTable, replayId) => write(byTable, null, replayId),
    applyLocalAndEnqueue: (table, operations, mutation) => write({ [table]: operations }, mutation),
    applyLocalManyAndEnqueue: (byTable, mutation) => write(byTable, mutation),
    enqueue: (mutation) => write({}, mutation),
    pending: async (limit) => firstOf(await store.pending(), limit).map(asPending),
    pendingCount: async () => {
      const meta = await store.readMetadata();
      return typeof meta.pendingCount === 'number' ? meta.pendingCount : (await store.pending()).length;
    },
    failed: async (limit) => {
      const failed: FailedMutation[] = [];
      for (const record of await store.rejected()) {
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
    },
    failedCount: async () => {
      const meta = await store.readMetadata();
      return typeof meta.rejectedCount === 'number' ? meta.rejectedCount : 0;
    },
    discarded: async () => [],
    discardedCount: async () => 0,
    findRow: async (id) => {
      const rows = await store.readVisibleRows();
      for (const table of SYNCED_TABLES) {
        const doc = rows[table]?.find((row) => row.id === id);
        if (doc !== undefined) return { table, doc };
      }
      return null;
    },
    schemaDirty: async () => false,
    schemaVersions: async () => ({ ...SCHEMA_VERSIONS }),
    unconfirmedKeys: async () =>
      (await store.pending()).flatMap((entry) => entry.patches.filter((patch) => patch.create).map((patch) => patch.key)),
    confirmed: async (keys) => new Set(keys),
    forgetDiscarded: (id) => store.discardRejected(id),
    close: () => store.close(),
    applyEnvelope: ownedByRunner,
    reconcile: ownedByRunner,
    enqueueBefore: ownedByRunner,
    markDone: ownedByRunner,
    markFailed: ownedByRunner,
    failWithDependents: ownedByRunner,
    recordSent: ownedByRunner,
    retryMutations: ownedByRunner,
    retryFailed: ownedByRunner,
    retryGroup: ownedByRunner,
    markDiscarded: ownedByRunner,
  };
  storages.set(store, storage);
  stores.set(storage, store);
  return storage;
}

/** The store behind an interface made by engineStorageOf. */
export function flatStoreOf(storage: unknown): FlatWorkspaceStore {
  const store = typeof storage === 'object' && storage !== null ? stores.get(storage) : undefined;
  if (store === undefined) throw new WorkspaceError('not_flat_workspace_storage');
  return store;
}
