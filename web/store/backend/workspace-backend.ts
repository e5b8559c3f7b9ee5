// What the flat-v1 store needs of the database under it. The desktop adapter
// supplies it over the native workspace database; tests use the same adapter
// over the in-memory database, so both go through one code path.

import type { WorkspaceChange, WorkspaceReadResult, WorkspaceWrite } from '../../bridge/desktop-bridge';

export type { WorkspaceChange, WorkspaceEntry, WorkspaceReadResult, WorkspaceWrite } from '../../bridge/desktop-bridge';

/** Every bucket, in the order the native side checks them. */
export const WORKSPACE_BUCKETS = [
  'meta',
  'jobs',
  'outbox',
  'replay',
  'drafts',
  'records',
  'staging',
  'outcomes',
  'rejected',
  'revisions',
  'references',
] as const;

export type WorkspaceBucket = (typeof WORKSPACE_BUCKETS)[number];

/** What a look at a database's file found, without creating it: none, zero bytes (or no table at all), or a file. */
export type WorkspaceFileState = 'missing' | 'empty' | 'present';

export interface WorkspaceBackend {
  /**
   * Looks at the database's file without creating or changing it; a backend
   * with no file of its own (the memory one) has no look.
   */
  fileState?(): Promise<WorkspaceFileState>;
  /** The listed buckets whole, each in ascending key order, with the counter of the same moment. */
  read(buckets: readonly WorkspaceBucket[]): Promise<WorkspaceReadResult>;
  /** Only the listed keys of one bucket (those that exist, in the order asked). */
  readKeys(bucket: WorkspaceBucket, keys: readonly string[]): Promise<WorkspaceReadResult>;
  /** The listed keys of every listed bucket (those that exist), in one read with its counter. */
  readEntries(buckets: readonly WorkspaceBucket[], keys: readonly string[]): Promise<WorkspaceReadResult>;
  /** Applies the writes only while the counter still equals expectedCounter; else fails with WorkspaceConflict. */
  commit(change: WorkspaceChange): Promise<{ counter: number }>;
  close(): Promise<void>;
  /** Removes the database; the next read starts a new one at counter 0. */
  destroy(): Promise<void>;
}

export const putWrite = (bucket: WorkspaceBucket, key: string, value: unknown): WorkspaceWrite => ({ bucket, key, value });
export const deleteWrite = (bucket: WorkspaceBucket, key: string): WorkspaceWrite => ({ bucket, key, delete: true });
export const clearWrite = (bucket: WorkspaceBucket): WorkspaceWrite => ({ bucket, clear: true });
