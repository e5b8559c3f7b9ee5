// The device's copy of the workspace catalog. The catalog lives in the web
// view's local storage alone, and the host lists no workspace files, so a
// lost storage key would hide every workspace though their databases are
// intact. The last list stored is therefore kept, whole as it was stored
// (damaged entries and members this build does not know included), in a
// database of the app's own through the generic SQL commands. The copy only
// ever takes text that reads as a list, and an empty list only from the
// update that removed the workspaces it had. It is read only when the
// catalog key is missing or holds text that is no list at all: damage inside
// entries keeps its own entry-by-entry rules.

import { desktopBridge, type SqlStatement } from '../../bridge/desktop-bridge';
import { traceBootStep, traceFailure } from '../../lib/boot-trace';
import { namesWorkspaces, onCatalogWritten, readCatalogText, readsAsCatalog, recoverCatalog, setCatalogRecovery } from './workspace-catalog';

/** The database id of the copy (its file is kest_workspace-catalog-copy.db). */
export const CATALOG_COPY_DATABASE = 'workspace-catalog-copy';

const SCHEMA = 'CREATE TABLE IF NOT EXISTS catalog_copy (id INTEGER PRIMARY KEY CHECK (id = 1), document TEXT NOT NULL, written_at TEXT NOT NULL)';
const READ = 'SELECT document FROM catalog_copy WHERE id = 1';
const WRITE =
  'INSERT INTO catalog_copy (id, document, written_at) VALUES (1, ?1, ?2) ON CONFLICT (id) DO UPDATE SET document = excluded.document, written_at = excluded.written_at';

/** Where the copy is kept: the host's generic SQL by default. */
export interface CatalogCopyStore {
  /** The stored document, or null when there is none. */
  read(): Promise<string | null>;
  /** Replaces the stored document. */
  write(document: string): Promise<void>;
}

export interface GenericSql {
  exec(userId: string, sql: string): Promise<unknown>;
  first(userId: string, sql: string, args?: readonly unknown[]): Promise<Record<string, unknown> | null>;
  transaction(userId: string, statements: readonly SqlStatement[]): Promise<unknown>;
}

/** The copy over the generic SQL commands; the document is always a bound argument. */
export function sqlCatalogCopyStore(sql: () => Promise<GenericSql> = async () => (await desktopBridge()).sqlite): CatalogCopyStore {
  return {
    async read() {
      const db = await sql();
      await db.exec(CATALOG_COPY_DATABASE, SCHEMA);
      const row = await db.first(CATALOG_COPY_DATABASE, READ);
      const document = row?.document;
      return typeof document === 'string' ? document : null;
    },
    async write(document) {
      const db = await sql();
      await db.transaction(CATALOG_COPY_DATABASE, [{ sql: SCHEMA }, { sql: WRITE, args: [document, new Date().toISOString()] }]);
    },
  };
}

/**
 * Keeps the copy following the catalog: every catalog write of this page
 * queues its text, and one write runs at a time, always of the newest text
 * (an older one still waiting is dropped). A failed write is traced; the
 * catalog update it follows has succeeded already.
 */
export class CatalogCopyWriter {
  private waiting: string | null = null;
  private running: Promise<void> | null = null;

  constructor(private readonly store: CatalogCopyStore) {}

  /**
   * Text that is no list is never taken; nor is a list without workspaces,
   * unless `emptied` (its update removed the workspaces the list had), so
   * a list lost and written again from empty never empties the copy.
   */
  queue(document: string, { emptied = false }: { emptied?: boolean } = {}): void {
    if (!readsAsCatalog(document) || (!emptied && !namesWorkspaces(document))) return;
    this.waiting = document;
    this.running ??= this.drain();
  }

  /** Settles once every queued text was written (or failed). */
  settled(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private async drain(): Promise<void> {
    while (this.waiting !== null) {
      const document = this.waiting;
      this.waiting = null;
      try {
        await this.store.write(document);
      } catch (error) {
        traceFailure('catalogCopy:writeFailed', error);
      }
    }
    this.running = null;
  }
}

let restoredUntold = false;
let writer: CatalogCopyWriter | null = null;
let stopFollowing: (() => void) | null = null;

/**
 * At start-up, before anything reads the catalog: the copy starts following
 * the catalog and becomes where a lost list is brought back from, at once
 * and at any later update that finds it lost. A catalog key missing
 * altogether, or holding text that is no list, is restored from the copy
 * exactly as it was (active workspace, entries, draft and notices), under
 * the catalog lock. Then the copy takes the current catalog once. Answers
 * whether the list was restored now; never rejects.
 */
export async function reconcileCatalogCopy(store: CatalogCopyStore = sqlCatalogCopyStore()): Promise<boolean> {
  if (writer === null) {
    const following = new CatalogCopyWriter(store);
    writer = following;
    stopFollowing = onCatalogWritten(({ text, emptied }) => following.queue(text, { emptied }));
    setCatalogRecovery({
      // What this page queued is in the copy first.
      read: async () => {
        await following.settled();
        return store.read();
      },
      restored: () => {
        restoredUntold = true;
        traceBootStep('catalogCopy:restored');
      },
    });
  }
  let restored = false;
  try {
    restored = await recoverCatalog();
  } catch (error) {
    traceFailure('catalogCopy:restoreFailed', error);
  }
  try {
    const current = readCatalogText();
    if (current !== null) writer.queue(current);
  } catch (error) {
    traceFailure('catalogCopy:readFailed', error);
  }
  return restored;
}

/** Settles once the copy holds every catalog written so far (tests and hooks wait on it). */
export const catalogCopySettled = (): Promise<void> => writer?.settled() ?? Promise.resolve();

/** Whether the workspace list was restored from the copy and that was not told yet. */
export const catalogRestoredUntold = (): boolean => restoredUntold;

/** The restoration was told: the entry screen says it once. */
export function markCatalogRestoreTold(): void {
  restoredUntold = false;
}

/** Forgets this module's state (tests only). */
export function resetCatalogCopyForTests(): void {
  restoredUntold = false;
  setCatalogRecovery(null);
  stopFollowing?.();
  stopFollowing = null;
  writer = null;
}
