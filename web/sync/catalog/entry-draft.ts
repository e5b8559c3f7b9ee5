// The entry screen's draft: the workspace it is about to create for an
// account, recorded in the catalog first, so a second try (after a failure,
// a reload, a double click) opens the same workspace instead of making
// another one.

import { workspaceEntry, type EntryDraft, type WorkspaceCatalog, type WorkspaceCatalogEntry } from './workspace-catalog';

const MODES: ReadonlySet<unknown> = new Set(['local', 'sync']);

/** The account's entry draft, when its workspace still exists with a local copy, is not made yet and is not being removed; else null. */
export function entryDraftFor(catalog: WorkspaceCatalog, accountId: string | null): EntryDraft | null {
  const draft: unknown = catalog.entryDraft;
  if (typeof draft !== 'object' || draft === null) return null;
  const { accountId: owner, databaseId, mode } = draft as Record<string, unknown>;
  if (owner !== accountId || !MODES.has(mode) || typeof databaseId !== 'string') return null;
  const entry = workspaceEntry(catalog, databaseId);
  if (entry?.vault == null || entry.deletion != null) return null;
  // A workspace made already (opened once, or complete) is no draft: a kill after its making left the draft behind.
  if (catalog.active === databaseId || entry.initialization?.state === 'ready') return null;
  return { accountId, databaseId, mode: mode as EntryDraft['mode'] };
}

/**
 * The catalog with the account's draft for this mode and name. A draft of
 * the same mode is kept and takes the name typed now (the caller then opens
 * its databaseId). Otherwise a new workspace of that id and name is added and
 * the draft points at it; a draft of the other mode is replaced, and its
 * record goes with it, since nothing else leads to it. The active workspace
 * stays as it was.
 */
export function withEntryDraft(
  catalog: WorkspaceCatalog,
  accountId: string | null,
  mode: EntryDraft['mode'],
  workspaceId: string,
  name: string,
  { now, operationId }: { now: string; operationId: string },
): WorkspaceCatalog {
  const earlier = entryDraftFor(catalog, accountId);
  if (earlier?.mode === mode) {
    const entry = workspaceEntry(catalog, earlier.databaseId)!;
    if (entry.name === name) return catalog;
    return { ...catalog, workspaces: { ...catalog.workspaces, [earlier.databaseId]: { ...entry, name } } };
  }
  if (mode === 'sync' && (accountId === null || accountId === '')) {
    throw new Error('Sign in before creating a synced workspace. Nothing was changed.');
  }
  // Never over another workspace's entry: its record would be lost.
  if (workspaceEntry(catalog, workspaceId) !== undefined) throw new Error('A workspace with this id exists already. Nothing was changed.');
  const record: WorkspaceCatalogEntry = {
    name,
    vault: mode === 'sync' ? { memberAccountId: accountId!, syncIntent: 'on' } : { syncIntent: 'off' },
    initialization: { state: 'pending', operationId, startedAt: now },
    lastUsedAt: now,
  };
  const workspaces = { ...catalog.workspaces };
  if (earlier !== null) delete workspaces[earlier.databaseId];
  return {
    ...catalog,
    active: earlier !== null && catalog.active === earlier.databaseId ? null : catalog.active,
    workspaces: { ...workspaces, [workspaceId]: record },
    entryDraft: { accountId, databaseId: workspaceId, mode },
  };
}

/**
 * The catalog without the draft of that workspace: once its publication is
 * handed over, the workspace is made (it goes on by itself), and a new
 * workspace is never that one again.
 */
export function withoutEntryDraft(catalog: WorkspaceCatalog, workspaceId: string): WorkspaceCatalog {
  const draft: unknown = catalog.entryDraft;
  if (typeof draft !== 'object' || draft === null || (draft as Record<string, unknown>).databaseId !== workspaceId) return catalog;
  const { entryDraft: _draft, ...rest } = catalog;
  return rest;
}
