// The setup drafts of a workspace: what the user typed on each screen of the
// first-plan setup, kept in an indexed database beside the workspace
// database so it survives a reload or a crash. The container never fails:
// the setup runs on without durable drafts rather than stop.

import { openDB, type IDBPDatabase } from 'idb';
import { holdDraftCheckpointLock } from './draft-checkpoint-lock';

/** The database of a workspace's setup drafts: this prefix and the workspace id. */
export const SETUP_DRAFTS_DATABASE_PREFIX = 'kest_flat_v1_drafts_';
const DATABASE_VERSION = 1;
const DRAFTS_STORE = 'setup-drafts';

/** One screen's draft, stored as given; `screen` is its key. */
export interface SetupDraftRecord {
  screen: string;
  [field: string]: unknown;
}

export interface SetupDrafts {
  /** The record of the screen, or null (also when it cannot be read). */
  read(screen: string): Promise<SetupDraftRecord | null>;
  /**
   * Puts the record under the draft-checkpoint lock, after this container's
   * earlier writes; a write that cannot be made (the lock is held
   * elsewhere, the database was closed) is dropped.
   */
  write(record: SetupDraftRecord): Promise<void>;
  /** Closes the database once the writes already made have settled; later calls read null and drop writes. */
  close(): Promise<void>;
}

interface DraftsSchema {
  [DRAFTS_STORE]: { key: string; value: SetupDraftRecord };
}

export function setupDraftsDatabaseName(workspaceId: string): string {
  return SETUP_DRAFTS_DATABASE_PREFIX + workspaceId;
}

/** Opens the workspace's drafts (creating the store when missing), or null when the database cannot be opened. */
export async function openSetupDrafts(workspaceId: string): Promise<SetupDrafts | null> {
  // Set by close() (the caller is done) or when the connection had to go.
  let closed = false;
  let closing = false;
  let database: IDBPDatabase<DraftsSchema>;
  try {
    database = await openDB<DraftsSchema>(setupDraftsDatabaseName(workspaceId), DATABASE_VERSION, {
      upgrade(upgrading) {
        if (!upgrading.objectStoreNames.contains(DRAFTS_STORE)) upgrading.createObjectStore(DRAFTS_STORE, { keyPath: 'screen' });
      },
      // A deletion of the workspace's data (or a newer version) waits for
      // this connection; held open, it would block the deletion for as long
      // as the setup runs.
      blocking(_version, _newVersion, event) {
        closed = true;
        (event.target as IDBDatabase).close();
      },
      terminated() {
        closed = true;
      },
    });
  } catch {
    return null;
  }

  // Each write starts once the one before has settled, so the container's
  // own write never finds the lock held by itself and is dropped.
  let writes: Promise<void> = Promise.resolve();

  const put = async (record: SetupDraftRecord) => {
    if (closed) return;
    try {
      await holdDraftCheckpointLock(workspaceId, async () => {
        if (!closed) await database.put(DRAFTS_STORE, record);
      });
    } catch {
      // Dropped: the lock was not granted or the database refused.
    }
  };

  return {
    async read(screen) {
      if (closing || closed) return null;
      try {
        return (await database.get(DRAFTS_STORE, screen)) ?? null;
      } catch {
        return null;
      }
    },
    write(record) {
      if (closing) return Promise.resolve();
      writes = writes.then(() => put(record));
      return writes;
    },
    async close() {
      closing = true;
      await writes;
      closed = true;
      database.close();
    },
  };
}
