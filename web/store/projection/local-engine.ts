// The engine of a workspace built on its flat-v1 store, and the refresh the
// sync runner triggers after it changed the store. The engine writes through
// the store's storage interface and hydrates only from the store's coherent
// reads; the runner, not the engine, delivers the queue.

import { applyTableOps } from '../../engine/apply-table-ops';
import type { RowOp } from '../../engine/row-op';
import type { Tables } from '../../engine/tables';
import { WorkspaceEngine, type EngineJournal } from '../../engine/workspace-engine';
import { WorkspaceError } from '../../engine/workspace-error';
import type { WriteJournal } from '../../engine/write-journal';
import { commitCapture } from '../outbox/capture-commit';
import { engineStorageOf } from './flat-engine-storage';
import type { FlatWorkspaceStore } from '../flat-workspace-store';
import { projectKeys } from './workspace-hydration';
import { tableOfKey } from './workspace-projection';

type Resumer = (keys?: readonly string[], before?: number, after?: number) => Promise<void>;

const resumers = new WeakMap<WorkspaceEngine, Resumer>();

/**
 * The engine over the store; starting it is the caller's. With a journal,
 * every local write is journaled, and the journal's leftovers are replayed
 * at start under their own replay keys.
 */
export async function createLocalEngine(
  workspaceId: string,
  store: FlatWorkspaceStore,
  root: Tables,
  crossTab = true,
  journal?: WriteJournal,
): Promise<WorkspaceEngine> {
  const meta = await store.readMetadata();
  const storage = engineStorageOf(store);
  const journaling: { journal?: EngineJournal; journalRecovery?: () => Promise<void> } = {};
  if (journal !== undefined) {
    journaling.journal = {
      begin: (entry) => {
        const handle = journal.begin(entry);
        if (handle === null) throw new WorkspaceError('draft_storage_failed');
        return handle;
      },
      commit: (handle) => journal.commit(handle),
      noteFailure: (handle) => journal.noteFailure(handle),
      pending: () => journal.pending(),
    };
    journaling.journalRecovery = () => replayJournal(store, journal);
  }
  const engine = new WorkspaceEngine({
    storage,
    root,
    mode: 'local',
    bound: meta.mode !== 'local',
    workspaceId: `flat-v1:${workspaceId}`,
    crossTab,
    externalRunner: true,
    journalLocalCommands: true,
    retainFailedJournalWrites: true,
    coherentHydration: () => store.readHydration(),
    commitCapture: (submission) => commitCapture(store, submission),
    ...journaling,
  });
  resumers.set(engine, (keys, before, after) => resumeFromStore(engine, store, keys, before, after));
  return engine;
}

// An entry's id is its write's replay key (the mutation's id, or the replay
// id of a write without one), so a write that had arrived before the crash
// finds its replay record and commits nothing.
async function replayJournal(store: FlatWorkspaceStore, journal: WriteJournal): Promise<void> {
  const items = [...(await journal.pending())].sort((a, b) => a.order - b.order);
  for (const { handle, entry } of items) {
    try {
      await store.write(entry.byTable, entry.mutation, { replayId: entry.id });
      journal.commit(handle);
    } catch {
      journal.noteFailure(handle);
    }
  }
}

/** Brings the engine up to date after the sync runner changed the store. */
export async function resumeWorkspaceStorage(engine: WorkspaceEngine, keys?: readonly string[], before?: number, after?: number): Promise<void> {
  const resumer = resumers.get(engine);
  if (resumer !== undefined) await resumer(keys, before, after);
  else await engine.resume();
}

// The changed keys alone are read and applied when the engine showed exactly
// the state before the runner's commit; anything else in between, and the
// engine hydrates in full instead.
async function resumeFromStore(
  engine: WorkspaceEngine,
  store: FlatWorkspaceStore,
  keys: readonly string[] | undefined,
  before: number | undefined,
  after: number | undefined,
): Promise<void> {
  if (keys === undefined || before === undefined) {
    await engine.resume();
    return;
  }
  const projection = await projectKeys(store, keys);
  const byTable = new Map<string, RowOp[]>();
  const deleted: string[] = [];
  for (const key of new Set(keys)) {
    const table = tableOfKey(key);
    if (table === null) continue;
    const row = projection.rows.get(key);
    const operation: RowOp = row !== undefined ? { type: 'upsert', key, doc: row } : { type: 'delete', key, doc: { id: key.slice(table.length + 1) } };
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
