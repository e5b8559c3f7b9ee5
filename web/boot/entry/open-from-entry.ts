// Opening a workspace chosen on the entry screen: every condition that would
// make the app refuse it is checked here first, with the sentence the screen
// shows, and the copy's storage is opened once (which makes the meta record
// of a new copy and refuses a broken one) before the catalog makes it the
// active workspace. The caller's `check` runs before every step, so a screen
// that went away stops the opening between any two of them.

import { signedInAccountId } from '../../account';
import { WorkspaceError } from '../../engine/workspace-error';
import { openWorkspaceStorage, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import {
  catalogWorkspaceStorage,
  now,
  readWorkspaceCatalog,
  syncErrorText,
  updateWorkspaceCatalog,
  withEntryChoice,
  workspaceEntry,
  type WorkspaceCatalog,
  type WorkspaceCatalogEntry,
} from '../../sync';

export const SELECTION_CHANGED = 'The workspace selection changed. Please try again.';
export const ACCOUNT_CHANGED = 'Your account changed. Choose the workspace again.';
export const DOWNLOAD_FIRST = 'Download this workspace before opening it.';
export const SIGN_IN_TO_OPEN = 'Sign in to this workspace’s account to open it.';
export const NEEDS_RECOVERY = 'This workspace needs recovery before opening.';
export const IDENTITY_CHANGED = 'This workspace identity changed. Choose it again.';

const NEEDS_RECOVERY_REASONS: ReadonlySet<string> = new Set(['workspace_cache_missing', 'workspace_scope_metadata_missing']);
/** A file found missing or empty is said as it is, with what was kept. */
const FILE_REASONS: ReadonlySet<string> = new Set(['workspace_file_missing', 'workspace_file_empty']);

// The catalog's conditions, in the order they are told: the entry, the account, the copy, its binding.
function assertOpenable(entry: WorkspaceCatalogEntry | undefined, accountId: string | null): void {
  if (entry === undefined || entry.deletion != null) throw new Error(SELECTION_CHANGED);
  if (signedInAccountId() !== accountId) throw new Error(ACCOUNT_CHANGED);
  if (entry.vault == null) throw new Error(DOWNLOAD_FIRST);
  const member = entry.vault.memberAccountId;
  if (typeof member === 'string' && member !== '' && member !== accountId) throw new Error(SIGN_IN_TO_OPEN);
}

function sentenceOf(error: unknown, entry: WorkspaceCatalogEntry | undefined): unknown {
  if (!(error instanceof WorkspaceError)) return error;
  if (FILE_REASONS.has(error.reason)) {
    const local = entry?.vault?.remote === undefined && typeof entry?.vault?.memberAccountId !== 'string';
    return new Error(syncErrorText(error, { local }), { cause: error });
  }
  if (NEEDS_RECOVERY_REASONS.has(error.reason)) return new Error(NEEDS_RECOVERY, { cause: error });
  if (error.reason === 'wrong_workspace') return new Error(IDENTITY_CHANGED, { cause: error });
  if (error.reason === 'workspace_not_found') return new Error(SELECTION_CHANGED, { cause: error });
  return error;
}

/**
 * Makes the workspace the active one for `accountId` (the account the screen
 * showed; null when signed out). Rejects with the sentence to show.
 */
export async function openWorkspaceFromEntry(
  workspaceId: string,
  accountId: string | null,
  check: () => void,
  environment: WorkspaceStorageEnvironment = catalogWorkspaceStorage(),
): Promise<void> {
  check();
  const chosen = workspaceEntry(readWorkspaceCatalog(), workspaceId);
  assertOpenable(chosen, accountId);

  check();
  let storage;
  try {
    storage = await openWorkspaceStorage(workspaceId, undefined, environment);
  } catch (error) {
    throw sentenceOf(error, chosen);
  }
  await storage.close();

  check();
  await updateWorkspaceCatalog((catalog) => {
    const entry = workspaceEntry(catalog, workspaceId);
    assertOpenable(entry, accountId);
    const draft = catalog.entryDraft;
    const next: WorkspaceCatalog = {
      ...catalog,
      active: workspaceId,
      workspaces: { ...catalog.workspaces, [workspaceId]: { ...entry, lastUsedAt: now() } },
      // Opened, the draft is done: else the new-workspace dialog would come back on every visit.
      entryDraft: draft != null && draft.databaseId === workspaceId ? null : draft,
    };
    return withEntryChoice(next, accountId, workspaceId);
  });
}
