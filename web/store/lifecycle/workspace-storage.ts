// Opening a workspace's store against its entry in the workspace catalog,
// and deleting all of a workspace's local data. The catalog belongs to the
// sync subsystem, above this layer: its entry reaches the openers through
// the environment the caller passes (web/sync gives the one over the real
// catalog).

import { clearCaptureStorage } from '../../engine/capture-storage';
import type { EngineStorage } from '../../engine/engine-storage';
import { deleteIndexedDatabase } from '../../engine/indexed-database';
import { WorkspaceError } from '../../engine/workspace-error';
import { clearWriteJournal } from '../../engine/write-journal';
import { traceFailure } from '../../lib/boot-trace';
import { createDesktopWorkspaceBackend } from '../backend/desktop-workspace-backend';
import { WORKSPACE_BUCKETS, type WorkspaceBackend } from '../backend/workspace-backend';
import { assertSameBinding, FlatWorkspaceStore, type InitializeOptions } from '../flat-workspace-store';
import { engineStorageOf } from '../projection/flat-engine-storage';
import { parseWorkspaceMeta, storedMeta, type SyncIntent, type WorkspaceBinding, type WorkspaceMeta } from '../workspace-meta';
import { setupDraftsDatabaseName } from './setup-drafts';

/** What the openers read of a workspace's catalog entry. */
export interface CatalogStorageEntry {
  /** Absent for an entry without a local copy. */
  vault?: {
    /** Absent for a workspace never published. */
    remote?: { id: string; incarnation: string };
    /** The vault's member on this device; the catalog keeps one with every remote. */
    memberAccountId?: string;
    syncIntent?: SyncIntent;
  };
  initialization?: { state?: unknown };
}

export type WorkspaceBackendFactory = (workspaceId: string) => Promise<WorkspaceBackend>;

export interface WorkspaceStorageEnvironment {
  /** The workspace's entry, read afresh from the catalog; throws when the catalog cannot be read. */
  catalogEntry(workspaceId: string): CatalogStorageEntry | undefined;
  backend: WorkspaceBackendFactory;
}

/**
 * Opens the workspace's store, creating its meta record unless the copy was
 * complete once (the catalog says "ready") and has lost it: then only a
 * download of the same vault (the expected binding) into an empty database
 * may create it again. Answers the store's engine storage interface; the
 * caller closes it.
 */
export function openWorkspaceStorage(
  workspaceId: string,
  expectedBinding: WorkspaceBinding | undefined,
  environment: WorkspaceStorageEnvironment,
): Promise<EngineStorage> {
  return openStorage(workspaceId, true, expectedBinding, environment);
}

/** Opens the workspace's store only when its meta record exists. */
export function openExistingWorkspaceStorage(workspaceId: string, environment: WorkspaceStorageEnvironment): Promise<EngineStorage> {
  return openStorage(workspaceId, false, undefined, environment);
}

/**
 * The meta record of a copy as `openExistingWorkspaceStorage` and a read of
 * the record would find it, and failing as they would, in one read of the
 * meta bucket; nothing is ever written. For callers that only look (the
 * entry screen's cards): opening, initializing and reading again would read
 * the same record three times.
 */
export async function readExistingWorkspaceMeta(workspaceId: string, environment: WorkspaceStorageEnvironment): Promise<WorkspaceMeta> {
  const vault = catalogVault(workspaceId, environment);
  const entry = environment.catalogEntry(workspaceId)!;
  const database = await environment.backend(workspaceId);
  try {
    if (entry.initialization?.state === 'ready') await assertFileKept(workspaceId, database, environment.backend, vault, undefined);
    const read = await database.read(['meta']);
    // Without its record an existing copy is never made again here (only a
    // download may): said as the opening says it.
    if (storedMeta(read) === undefined) await assertRecreatable(database, vault, undefined);
    const meta = parseWorkspaceMeta(read);
    const { binding } = initializeOptions(vault);
    if (binding !== undefined) assertSameBinding(meta, binding);
    return meta;
  } finally {
    await database.close().catch((closeError: unknown) => traceFailure('storage:closeFailed', closeError));
  }
}

// The catalog entry's vault, which every opening needs.
function catalogVault(workspaceId: string, environment: WorkspaceStorageEnvironment): NonNullable<CatalogStorageEntry['vault']> {
  const entry = environment.catalogEntry(workspaceId);
  const vault = entry?.vault;
  if (entry === undefined || vault == null) throw new WorkspaceError('workspace_not_found');
  // The catalog's own check keeps this from happening; a binding without its account would make an invalid record.
  if (vault.remote !== undefined && typeof vault.memberAccountId !== 'string')
    throw new Error('The workspace list names a vault without its account.');
  return vault;
}

// What the catalog's vault says the meta record is made with, or must agree with.
function initializeOptions(vault: NonNullable<CatalogStorageEntry['vault']>): InitializeOptions {
  const { remote } = vault;
  const options: InitializeOptions = { initialized: remote === undefined };
  if (remote !== undefined) options.binding = { id: remote.id, incarnation: remote.incarnation, accountId: vault.memberAccountId! };
  if (vault.syncIntent !== undefined) options.intent = vault.syncIntent;
  return options;
}

async function openStorage(
  workspaceId: string,
  create: boolean,
  expectedBinding: WorkspaceBinding | undefined,
  environment: WorkspaceStorageEnvironment,
): Promise<EngineStorage> {
  const vault = catalogVault(workspaceId, environment);
  const entry = environment.catalogEntry(workspaceId)!;
  const store = new FlatWorkspaceStore(await environment.backend(workspaceId));
  try {
    // A copy complete once is looked at before anything opens it for writing,
    // which would make a new file in place of a missing one.
    if (entry.initialization?.state === 'ready') await assertFileKept(workspaceId, store.database, environment.backend, vault, expectedBinding);
    // The meta bucket alone: the whole database is read only when its record is missing.
    const meta = await store.database.read(['meta']);
    if (storedMeta(meta) === undefined && (!create || entry.initialization?.state === 'ready')) {
      await assertRecreatable(store.database, vault, expectedBinding);
    }
    await store.initialize(initializeOptions(vault));
  } catch (error) {
    await store.close().catch((closeError: unknown) => traceFailure('storage:closeFailed', closeError));
    throw error;
  }
  return engineStorageOf(store);
}

type CatalogVault = NonNullable<CatalogStorageEntry['vault']>;

// A download of the very vault the catalog names.
function isSameVault(vault: CatalogVault, expected: WorkspaceBinding | undefined): boolean {
  const { remote } = vault;
  return (
    remote !== undefined &&
    expected !== undefined &&
    expected.id === remote.id &&
    expected.incarnation === remote.incarnation &&
    expected.accountId === vault.memberAccountId
  );
}

// The files seen in place, by backend factory and workspace: each is looked
// at once a page, so the copies' later openings (the workers', the entry
// screen's refreshes) cost nothing more. A file lost later still tells: its
// opening then finds a database that holds nothing.
const seenFiles = new WeakMap<WorkspaceBackendFactory, Set<string>>();

async function assertFileKept(
  workspaceId: string,
  database: WorkspaceBackend,
  factory: WorkspaceBackendFactory,
  vault: CatalogVault,
  expected: WorkspaceBinding | undefined,
): Promise<void> {
  let seen = seenFiles.get(factory);
  if (seen === undefined) seenFiles.set(factory, (seen = new Set()));
  if (seen.has(workspaceId) || database.fileState === undefined) return;
  const state = await database.fileState();
  if (state === 'present') {
    seen.add(workspaceId);
    return;
  }
  // A download of the same vault makes the file anew.
  if (isSameVault(vault, expected)) return;
  throw new WorkspaceError(state === 'missing' ? 'workspace_file_missing' : 'workspace_file_empty');
}

// A copy that lost its meta record may be made again only by a download of
// the very vault the catalog names, and only into an empty database: rows
// left without their record would be taken for the vault's. A database that
// holds nothing at all, its counter never raised, is a file made anew in
// place of the copy's (removed or emptied): that is said as it is.
async function assertRecreatable(database: WorkspaceBackend, vault: CatalogVault, expected: WorkspaceBinding | undefined): Promise<void> {
  const all = await database.read(WORKSPACE_BUCKETS);
  const holdsNothing = WORKSPACE_BUCKETS.every((bucket) => (all.buckets[bucket]?.length ?? 0) === 0);
  if (isSameVault(vault, expected)) {
    if (!holdsNothing) throw new WorkspaceError('workspace_scope_metadata_missing');
    return;
  }
  throw new WorkspaceError(holdsNothing && all.counter === 0 ? 'workspace_file_empty' : 'workspace_cache_missing');
}

export interface DeleteWorkspaceDataOptions {
  /** Called when another connection blocks the deletion of the drafts database. */
  onBlocked?: () => void;
  /** The backend to destroy; the host's by default. */
  backend?: WorkspaceBackendFactory;
}

/**
 * Removes all of the workspace's local data, in this order: the database,
 * the setup drafts, the quick-capture storage, the write journal. A failed
 * step leaves the later ones undone, and the whole deletion is retried.
 */
export async function deleteWorkspaceData(workspaceId: string, options: DeleteWorkspaceDataOptions = {}): Promise<void> {
  const backend = await (options.backend ?? createDesktopWorkspaceBackend)(workspaceId);
  let destroyFailure: { error: unknown } | null = null;
  try {
    await backend.destroy();
  } catch (error) {
    destroyFailure = { error };
  }
  try {
    await backend.close();
  } catch (error) {
    traceFailure('storage:closeFailed', error);
  }
  if (destroyFailure !== null) throw destroyFailure.error;
  await deleteIndexedDatabase(setupDraftsDatabaseName(workspaceId), options.onBlocked);
  await clearCaptureStorage(workspaceId);
  clearWriteJournal(workspaceId);
}
