// An entry of the list that lost its `vault` while its database is intact:
// the copy's own meta record still says what it is (its binding, the
// account that is its member, the sync intent), so the entry gets its vault
// back from it and can be opened again. A copy whose file is not there, or
// whose record is missing or of a copy still being published, stays as it
// is: nothing here guesses. An entry mended so is told once, when the
// workspace is next shown (`lostVaultMendUntold`).

import { traceFailure } from '../../lib/boot-trace';
import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import type { WorkspaceBackendFactory } from '../../store/lifecycle/workspace-storage';
import { isValidWorkspaceMeta, storedMeta } from '../../store/workspace-meta';
import { updateWorkspaceCatalog, workspaceEntry, type WorkspaceCatalog, type WorkspaceCatalogEntry, type WorkspaceVault } from '../catalog/workspace-catalog';

/** An entry without a vault that nothing else explains (a link or an attach on the way has its own). */
export const hasLostVault = (entry: WorkspaceCatalogEntry): boolean =>
  entry.vault == null && entry.deletion == null && entry.localNavigation == null && entry.attach == null;

/** The vault the copy's meta record says, or null; the look at its file comes first, so nothing is made. */
export async function vaultOfCopy(workspaceId: string, backend: WorkspaceBackendFactory = createDesktopWorkspaceBackend): Promise<WorkspaceVault | null> {
  const database = await backend(workspaceId);
  try {
    if (database.fileState === undefined || (await database.fileState()) !== 'present') return null;
    const stored = storedMeta(await database.read(['meta']));
    if (stored === undefined || !isValidWorkspaceMeta(stored.value)) return null;
    const meta = stored.value;
    if (meta.mode === 'local') return { syncIntent: meta.intent };
    if (meta.mode === 'bound' && meta.binding !== null) {
      const { id, incarnation, accountId } = meta.binding;
      return { remote: { id, incarnation }, memberAccountId: accountId, syncIntent: meta.intent };
    }
    return null;
  } finally {
    await database.close().catch((error: unknown) => traceFailure('entry:lostVaultCloseFailed', error));
  }
}

/** Said once on the workspace screen of an entry mended so. */
export const VAULT_MENDED_TEXT =
  'The workspace list had lost what kind of workspace this is, so it was mended from the workspace’s own database on this device. Nothing in the workspace was changed.';

const mendedUntold = new Set<string>();

/** Whether the workspace's entry was mended from its copy's record and that was not told yet. */
export const lostVaultMendUntold = (workspaceId: string): boolean => mendedUntold.has(workspaceId);

/** The mending was told (once its notice has shown). */
export function markLostVaultMendTold(workspaceId: string): void {
  mendedUntold.delete(workspaceId);
}

/**
 * Gives the entry the vault its copy's record says, when it lost its own;
 * answers whether it did. A copy that cannot be read is left as it was (its
 * card still says it is damaged), and so is an entry changed meanwhile.
 */
export async function mendLostVault(workspaceId: string, backend?: WorkspaceBackendFactory): Promise<boolean> {
  let vault: WorkspaceVault | null;
  try {
    vault = await vaultOfCopy(workspaceId, backend);
  } catch (error) {
    traceFailure('entry:lostVaultUnread', error);
    return false;
  }
  if (vault === null) return false;
  let mended = false;
  await updateWorkspaceCatalog((current) => {
    const now = workspaceEntry(current, workspaceId);
    // Changed meanwhile: what it is now holds.
    if (now === undefined || !hasLostVault(now)) return current;
    mended = true;
    return { ...current, workspaces: { ...current.workspaces, [workspaceId]: { ...now, vault } } };
  });
  if (mended) mendedUntold.add(workspaceId);
  return mended;
}

/** Mends every entry that lost its vault (`mendLostVault`); answers whether the catalog changed. */
export async function restoreLostVaults(catalog: WorkspaceCatalog, backend?: WorkspaceBackendFactory): Promise<boolean> {
  let changed = false;
  for (const [id, entry] of Object.entries(catalog.workspaces)) {
    if (hasLostVault(entry) && (await mendLostVault(id, backend))) changed = true;
  }
  return changed;
}
