// The storage interface a workspace's engine is built on, and the reads it
// hydrates from. The flat-v1 store answers it (OpenWorkspace in
// web/store/projection/flat-engine-storage.ts); the engine knows nothing
// else of the store.

import type { MutationRecord } from './mutation-record';
import type { WorkspaceRow } from './record-key';
import type { ByTable, RowOp } from './row-op';

/** Table name to its rows; every workspace table is present, in the table order. */
export type RowsByTable = Record<string, WorkspaceRow[]>;

/** One coherent read of the projected workspace (or of some of its keys). */
export interface HydrationRead {
  rows: RowsByTable;
  /** Record keys the service deleted that no queued edit shows. */
  deletedKeys: string[];
  /** The projection counter the read was made at. */
  counter: number;
  /** Tells the storage that the engine now shows this read. */
  adopt(): void;
}

/** A queued edit as the engine lists it. */
export interface PendingMutation extends MutationRecord {
  seq: number;
  status: 'pending';
}

/** A rejected edit as the engine lists it; error is the reason. */
export interface FailedMutation extends MutationRecord {
  seq: number;
  status: 'failed';
  error: string;
}

/**
 * What a write did. A write already stored under its replay key commits
 * nothing and answers the counter it read, which may include another
 * writer's commit: only `committed` tells the two apart.
 */
export interface StorageWrite {
  /** The database counter after the commit, or the one read when nothing was committed. */
  counter: number;
  committed: boolean;
}

export interface FoundRow {
  table: string;
  doc: WorkspaceRow;
}

export interface SchemaVersions {
  schemaVersion: number;
  minReaderVersion: number;
}

/**
 * The members that would deliver queued edits to the service. Over the
 * flat-v1 store delivery belongs to the sync runner, so each of them refuses.
 */
export const DELIVERY_MEMBERS = [
  'applyEnvelope',
  'reconcile',
  'enqueueBefore',
  'markDone',
  'markFailed',
  'failWithDependents',
  'recordSent',
  'retryMutations',
  'retryFailed',
  'retryGroup',
  'markDiscarded',
] as const;

export type DeliveryMember = (typeof DELIVERY_MEMBERS)[number];

export type DeliveryMembers = Record<DeliveryMember, (...args: unknown[]) => Promise<never>>;

export interface EngineStorage extends DeliveryMembers {
  loadRows(table: string): Promise<WorkspaceRow[]>;
  hasAnyRow(): Promise<boolean>;
  getCursor(): Promise<number>;
  /** The counter that moves with every change of what the engine shows. */
  changeCounter(): Promise<number>;
  /**
   * The change counter that one of this storage's own writes, the one that
   * answered `counter`, was computed on; null when it is not known. Commits
   * that change no row (a lease renewal) move the database counter but not
   * the change counter, so this, not the counter before, tells whether the
   * write followed on what the engine shows.
   */
  writeBasis?(counter: number): number | null;
  applyLocal(table: string, operations: RowOp[], replayId?: string): Promise<StorageWrite>;
  applyLocalMany(byTable: ByTable, replayId?: string): Promise<StorageWrite>;
  applyLocalAndEnqueue(table: string, operations: RowOp[], mutation: MutationRecord): Promise<StorageWrite>;
  applyLocalManyAndEnqueue(byTable: ByTable, mutation: MutationRecord): Promise<StorageWrite>;
  enqueue(mutation: MutationRecord): Promise<StorageWrite>;
  pending(limit?: number): Promise<PendingMutation[]>;
  pendingCount(): Promise<number>;
  failed(limit?: number): Promise<FailedMutation[]>;
  failedCount(): Promise<number>;
  discarded(limit?: number): Promise<never[]>;
  discardedCount(): Promise<number>;
  findRow(id: string): Promise<FoundRow | null>;
  schemaDirty(): Promise<boolean>;
  schemaVersions(): Promise<SchemaVersions>;
  unconfirmedKeys(): Promise<string[]>;
  confirmed(keys: readonly string[]): Promise<Set<string>>;
  forgetDiscarded(id: string): Promise<void>;
  close(): Promise<void>;
}
