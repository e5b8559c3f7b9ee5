// Test builds only: a workspace session as the app makes one, for the
// end-to-end tests of the engine. The store on the host's workspace database,
// this window's write journal and a started engine over them, kept per
// workspace between page-script calls, since a test makes an edit in one call
// and looks at the tables in the next.

import { JOURNAL_KEY_PREFIX, openWriteJournal } from '../../engine/write-journal';
import type { WorkspaceRow } from '../../engine/record-key';
import { Tables } from '../../engine/tables';
import type { EngineEdit, WorkspaceEngine } from '../../engine/workspace-engine';
import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import { FlatWorkspaceStore, type InitializeOptions } from '../../store/flat-workspace-store';
import { createLocalEngine } from '../../store/projection/local-engine';
import { putWrite } from '../../store/backend/workspace-backend';

interface Session {
  store: FlatWorkspaceStore;
  engine: WorkspaceEngine;
  /** Set once a write was cut off: the session stands for a process that died. */
  cutOff: boolean;
}

const sessions = new Map<string, Session>();

/** What a test looks at: the engine's tables (non-empty ones only) and the workspace's journal keys. */
export interface SessionState {
  hydrated: boolean;
  tables: Record<string, WorkspaceRow[]>;
  journal: string[];
}

/** The workspace's journal keys in local storage, of every session, sorted. */
export function journalKeys(workspaceId: string): string[] {
  const prefix = `${JOURNAL_KEY_PREFIX}${workspaceId}.`;
  const keys: string[] = [];
  for (let index = 0; index < localStorage.length; index++) {
    const key = localStorage.key(index);
    if (key?.startsWith(prefix)) keys.push(key);
  }
  return keys.sort();
}

function stateOf(workspaceId: string, engine: WorkspaceEngine): SessionState {
  const tables: Record<string, WorkspaceRow[]> = {};
  for (const name of engine.root.names) {
    const rows = engine.root.lookup(name)!.rows;
    if (rows.length > 0) tables[name] = rows;
  }
  return { hydrated: engine.hydrated, tables, journal: journalKeys(workspaceId) };
}

function sessionOf(workspaceId: string): Session {
  const session = sessions.get(workspaceId);
  if (session === undefined) throw new Error(`no engine session is open for ${workspaceId}`);
  if (session.cutOff) throw new Error(`the engine session of ${workspaceId} was cut off mid-write`);
  return session;
}

/**
 * What a snapshot install leaves: the meta record and canonical rows (record
 * key to row) at the cursor. Written through a store of its own, before any
 * engine opens.
 */
export async function seedWorkspace(
  workspaceId: string,
  options: InitializeOptions & { records?: Record<string, WorkspaceRow>; cursor?: number },
): Promise<void> {
  const { records = {}, cursor, ...initialize } = options;
  const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspaceId));
  await store.initialize(initialize);
  await store.change([], (_read, meta) => {
    if (cursor !== undefined) meta.cursor = cursor;
    return Object.entries(records).map(([key, row]) => putWrite('records', key, row));
  });
  await store.close();
}

/**
 * Opens the workspace's session: store, journal, engine; starts the engine
 * (which replays the journal's leftovers, then hydrates). Answers the journal
 * keys from before the start beside the state after it.
 */
export async function openEngineSession(workspaceId: string): Promise<SessionState & { before: { journal: string[] } }> {
  if (sessions.has(workspaceId)) throw new Error(`an engine session is already open for ${workspaceId}`);
  const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspaceId));
  const journal = openWriteJournal(workspaceId);
  const engine = await createLocalEngine(workspaceId, store, new Tables(), false, journal);
  const before = { journal: journalKeys(workspaceId) };
  sessions.set(workspaceId, { store, engine, cutOff: false });
  await engine.start();
  return { ...stateOf(workspaceId, engine), before };
}

/** An edit as a view makes it; resolves with the state once it has landed in storage. */
export async function edit(workspaceId: string, change: EngineEdit): Promise<SessionState> {
  const { engine } = sessionOf(workspaceId);
  await engine.mutate(change);
  return stateOf(workspaceId, engine);
}

/**
 * Makes the edits and cuts the first one's write off as a dying process
 * would: after the store's commit, before its journal entry is dropped. The
 * edits after it are journaled and shown, and wait behind it for good, never
 * reaching the store. The session takes no more calls; the test then ends
 * the app. Answers the state at the cut.
 */
export async function editsCutOff(workspaceId: string, changes: readonly EngineEdit[]): Promise<SessionState> {
  const session = sessionOf(workspaceId);
  const { store, engine } = session;
  const write = store.write.bind(store);
  let cut!: (failure?: { error: unknown }) => void;
  const reached = new Promise<void>((resolve, reject) => (cut = (failure) => (failure === undefined ? resolve() : reject(failure.error))));
  store.write = async (...args) => {
    session.cutOff = true;
    try {
      await write(...args);
    } catch (error) {
      // The store refused the write: there is no commit to cut after.
      cut({ error });
      throw error;
    }
    cut();
    return new Promise<never>(() => {});
  };
  // Each edit is journaled and applied before mutate's first await.
  for (const change of changes) void engine.mutate(change).catch(() => {});
  await reached;
  return stateOf(workspaceId, engine);
}

/** Stops the engine and closes the store; the journal's window lock stays with the page. */
export async function closeEngineSession(workspaceId: string): Promise<void> {
  const session = sessions.get(workspaceId);
  if (session === undefined) return;
  sessions.delete(workspaceId);
  session.engine.stop();
  await session.store.close();
}
