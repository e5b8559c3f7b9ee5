// The store's backend over the native workspace database. Nothing is cached:
// every read goes to the host, so it sees every earlier commit of every window
// and worker.

import { desktopBridge, type DesktopBridge } from '../../bridge/desktop-bridge';
import type { WorkspaceBackend, WorkspaceBucket, WorkspaceChange, WorkspaceFileState, WorkspaceReadResult } from './workspace-backend';
import { WorkspaceConflict } from './workspace-conflict';

/** The part of the bridge's sqlite group the adapter calls. */
export type WorkspaceDatabaseBridge = Pick<DesktopBridge['sqlite'], 'workspaceRead' | 'workspaceCommit' | 'delete'> &
  Partial<Pick<DesktopBridge['sqlite'], 'readExisting'>>;

/** The native side serves only ids with this prefix as workspace databases. */
const DATABASE_PREFIX = 'flat_v1_';
const WORKSPACE_ID = /^[a-zA-Z0-9_-]+$/;
/** The one native text the interface interprets. */
const CONFLICT_TEXT = 'workspace_conflict';
/** SQLite's phrase when a read-only open finds no file (the host adds ": " and the path). */
const NO_FILE_TEXT = 'unable to open database file';
// Counts the tables: a file of zero bytes reads as a database without any.
const TABLE_COUNT = 'SELECT count(*) AS n FROM sqlite_master';

export class DesktopWorkspaceBackend implements WorkspaceBackend {
  readonly bridge: WorkspaceDatabaseBridge;
  readonly id: string;

  constructor(workspaceId: string, bridge: WorkspaceDatabaseBridge) {
    this.bridge = bridge;
    if (!WORKSPACE_ID.test(workspaceId)) throw new Error('Invalid workspace database identity');
    this.id = DATABASE_PREFIX + workspaceId;
    // A host from before the workspace database lacks these two commands.
    if (typeof bridge.workspaceRead !== 'function' || typeof bridge.workspaceCommit !== 'function') {
      throw new Error('Desktop app update required for flat workspace storage');
    }
  }

  read(buckets: readonly WorkspaceBucket[]): Promise<WorkspaceReadResult> {
    return this.bridge.workspaceRead(this.id, buckets);
  }

  readKeys(bucket: WorkspaceBucket, keys: readonly string[]): Promise<WorkspaceReadResult> {
    return this.bridge.workspaceRead(this.id, [bucket], keys);
  }

  readEntries(buckets: readonly WorkspaceBucket[], keys: readonly string[]): Promise<WorkspaceReadResult> {
    return this.bridge.workspaceRead(this.id, buckets, keys);
  }

  async commit(change: WorkspaceChange): Promise<{ counter: number }> {
    try {
      return await this.bridge.workspaceCommit(this.id, change);
    } catch (error) {
      if (errorText(error).includes(CONFLICT_TEXT)) throw new WorkspaceConflict({ cause: error });
      throw error;
    }
  }

  /**
   * A read-only look that never creates the file. Whatever else stops the
   * look (a lock another connection holds, a damaged file) means a file is
   * there: the opening that follows says what it is.
   */
  async fileState(): Promise<WorkspaceFileState> {
    if (this.bridge.readExisting === undefined) return 'present';
    try {
      const [row] = await this.bridge.readExisting(this.id, TABLE_COUNT);
      return row?.n === 0 ? 'empty' : 'present';
    } catch (error) {
      return errorText(error).startsWith(NO_FILE_TEXT) ? 'missing' : 'present';
    }
  }

  // Each native command opens and closes its own connection.
  async close(): Promise<void> {}

  async destroy(): Promise<void> {
    await this.bridge.delete(this.id);
  }
}

/** The backend of a workspace over the page's bridge. */
export async function createDesktopWorkspaceBackend(workspaceId: string): Promise<DesktopWorkspaceBackend> {
  const bridge = await desktopBridge();
  return new DesktopWorkspaceBackend(workspaceId, bridge.sqlite);
}

// The bridge rejects with the host's plain text; anything else carries it as its message.
function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return '';
}
