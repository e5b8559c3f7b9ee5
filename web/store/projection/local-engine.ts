// The engine of a workspace built on its flat-v1 store, and the refresh the
// sync runner triggers after it changed the store. The engine writes through
// the store's storage interface and hydrates only from the store's coherent
// reads; the runner, not the engine, delivers the queue. Both belong to the
// workspace's OpenWorkspace, which keeps the engine and its journal.

import type { EngineStorage } from '../../engine/engine-storage';
import type { Tables } from '../../engine/tables';
import { WorkspaceEngine } from '../../engine/workspace-engine';
import { replayJournal, type WriteJournal } from '../../engine/write-journal';
import type { FlatWorkspaceStore } from '../flat-workspace-store';
import { commitCapture } from '../outbox/capture-commit';
import { openWorkspaceOf, OpenWorkspace } from './flat-engine-storage';

/**
 * The engine over the store; starting it is the caller's. With a journal,
 * every local write is journaled, and the journal's leftovers are replayed
 * at start under their own replay keys. The engine becomes the open
 * workspace's engine, whose refresh resumeWorkspaceStorage runs. A
 * read-only engine refuses every edit ("workspace_read_only") until the
 * session lifts it (`setReadOnly`).
 */
export async function createLocalEngine(
  workspaceId: string,
  store: FlatWorkspaceStore,
  root: Tables,
  crossTab = true,
  journal?: WriteJournal,
  readOnly = false,
): Promise<WorkspaceEngine> {
  const meta = await store.readMetadata();
  const workspace = openWorkspaceOf(store);
  const engine = new WorkspaceEngine({
    storage: workspace,
    root,
    mode: 'local',
    bound: meta.mode !== 'local',
    workspaceId: `flat-v1:${workspaceId}`,
    crossTab,
    externalRunner: true,
    journalLocalCommands: true,
    retainFailedJournalWrites: true,
    readOnly,
    coherentHydration: () => store.readHydration(),
    commitCapture: (submission) => commitCapture(store, submission),
    ...(journal === undefined
      ? {}
      : {
          // The engine refuses an edit the journal cannot keep ("draft_storage_failed").
          journal,
          // An entry's id is its write's replay key (the mutation's id, or the
          // replay id of a write without one).
          journalRecovery: () => replayJournal(journal, (entry) => store.write(entry.byTable, entry.mutation, { replayId: entry.id })),
        }),
  });
  workspace.engine = engine;
  workspace.journal = journal ?? null;
  return engine;
}

/**
 * Brings the engine up to date after the sync runner (or a change of the
 * copy's sync state) changed the store. Given the storage itself, it
 * refreshes the engine built over it, if there is one.
 */
export async function resumeWorkspaceStorage(
  target: WorkspaceEngine | EngineStorage,
  keys?: readonly string[],
  before?: number,
  after?: number,
): Promise<void> {
  if (target instanceof OpenWorkspace) {
    await target.resume(keys, before, after);
    return;
  }
  const engine = target as WorkspaceEngine;
  const workspace = engine.storage;
  if (workspace instanceof OpenWorkspace && workspace.engine === engine) await workspace.resume(keys, before, after);
  else await engine.resume();
}
