// Removing a workspace's local copy. Everything runs under the workspace's
// draft-checkpoint lock, so no window writes setup drafts into a copy being
// removed, and in this order: the store is marked as being removed (every
// other store on the database stops writing and its network work is cut
// off), the catalog entry is marked, the data is deleted, and only then is
// the entry dropped. The copy is held for the whole removal, so no
// background worker starts on it, and the deletion waits until a worker
// that was running on it has ended its step and closed its store: a read
// after the deletion would make the file anew. A removal that failed part-way is retried as a whole;
// the marked entry tells the retry that the store was marked already (its
// database may be gone by then).

import { WorkspaceError } from '../engine/workspace-error';
import { FlatWorkspaceStore } from '../store/flat-workspace-store';
import { flatStoreOf } from '../store/projection/flat-engine-storage';
import { withDraftCheckpointLock } from '../store/lifecycle/draft-checkpoint-lock';
import { deleteWorkspaceData, openWorkspaceStorage, type WorkspaceBackendFactory } from '../store/lifecycle/workspace-storage';
import { catalogWorkspaceStorage } from './catalog/catalog-workspace-storage';
import { isUnusableCopy } from './session/sync-error-text';
import { holdCopy } from './workers/held-copies';
import { workerSettled } from './workers/inactive-vault-workers';
import { now, readWorkspaceCatalog, updateWorkspaceCatalog, workspaceEntry, type WorkspaceCatalog } from './catalog/workspace-catalog';

/** Reasons of an opening that found no valid meta record: no store can write to such a copy, so there is none to mark. */
const NO_RECORD_TO_MARK: ReadonlySet<string> = new Set(['workspace_cache_missing', 'workspace_scope_metadata_missing', 'workspace_not_initialized']);

export interface WorkspaceRemovalOptions {
  /** Called when another window's connection blocks the deletion. */
  onBlocked?: () => void;
  /** The backend of the workspace's database; the host's by default. */
  backend?: WorkspaceBackendFactory;
}

export async function removeWorkspaceCopy(workspaceId: string, options: WorkspaceRemovalOptions = {}): Promise<void> {
  const storage = catalogWorkspaceStorage(options.backend);
  await withDraftCheckpointLock(workspaceId, async () => {
    const entry = workspaceEntry(readWorkspaceCatalog(), workspaceId);
    if (entry === undefined) throw new WorkspaceError('workspace_not_found');
    // Held at once: a worker on the copy is stopped, and none starts on it again.
    const release = holdCopy(workspaceId);
    try {
      // An entry without a local copy has no store to mark; a marked one was marked by the attempt that failed.
      if (entry.deletion == null && entry.vault != null) await markStoreRemoved(workspaceId, storage);
      await updateWorkspaceCatalog((catalog) => markDeletion(catalog, workspaceId));
      await workerSettled(workspaceId);
      await deleteWorkspaceData(workspaceId, options);
      await updateWorkspaceCatalog((catalog) => dropEntry(catalog, workspaceId));
    } finally {
      release();
    }
  });
}

async function markStoreRemoved(workspaceId: string, storage: ReturnType<typeof catalogWorkspaceStorage>): Promise<void> {
  let opened;
  try {
    opened = await openWorkspaceStorage(workspaceId, undefined, storage);
  } catch (error) {
    if (error instanceof WorkspaceError && NO_RECORD_TO_MARK.has(error.reason)) return;
    // A copy bound to another vault than the catalog names is still this
    // entry's copy: it is marked as it is stored, without opening it as the
    // catalog's.
    if (error instanceof WorkspaceError && error.reason === 'wrong_workspace') return markAsStored(workspaceId, storage);
    // A database SQLite cannot read has no store writing to it either.
    if (isUnusableCopy(error)) return;
    throw error;
  }
  try {
    await flatStoreOf(opened).beginRemoval();
  } finally {
    await opened.close();
  }
}

async function markAsStored(workspaceId: string, storage: ReturnType<typeof catalogWorkspaceStorage>): Promise<void> {
  const store = new FlatWorkspaceStore(await storage.backend(workspaceId));
  try {
    await store.beginRemoval();
  } finally {
    await store.close();
  }
}

function markDeletion(catalog: WorkspaceCatalog, workspaceId: string): WorkspaceCatalog {
  const entry = workspaceEntry(catalog, workspaceId);
  if (entry === undefined) throw new WorkspaceError('workspace_not_found');
  return {
    ...catalog,
    active: catalog.active === workspaceId ? null : catalog.active,
    workspaces: { ...catalog.workspaces, [workspaceId]: { ...entry, deletion: entry.deletion ?? { requestedAt: now() } } },
  };
}

function dropEntry(catalog: WorkspaceCatalog, workspaceId: string): WorkspaceCatalog {
  const workspaces = { ...catalog.workspaces };
  delete workspaces[workspaceId];
  return { ...catalog, workspaces };
}
