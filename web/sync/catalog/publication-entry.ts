// A workspace's catalog entry at the two ends of a publication: bound to the
// new vault once the copy is, or kept on this device only once a refused
// publication was taken back. The copy's store is written first in both
// cases; these follow it (and a copy found bound under an entry without its
// vault gets the entry written on its next opening).

import type { WorkspaceBinding } from '../../store/workspace-meta';
import { withReadyEntry, workspaceEntry, type WorkspaceCatalog, type WorkspaceCatalogEntry } from './workspace-catalog';

/**
 * An entry made as synced whose copy is not published yet: its member (the
 * account, or any when null), no vault on the service, not complete.
 */
export function isUnpublishedSyncDraft(entry: WorkspaceCatalogEntry | undefined, accountId: string | null = null): boolean {
  const vault = entry?.vault;
  if (vault == null || vault.remote !== undefined || typeof vault.memberAccountId !== 'string' || vault.memberAccountId === '') return false;
  return (accountId === null || vault.memberAccountId === accountId) && entry!.initialization?.state !== 'ready';
}

/** The catalog with the workspace's entry bound to the vault, syncing, complete. */
export function withPublishedEntry(catalog: WorkspaceCatalog, workspaceId: string, binding: WorkspaceBinding): WorkspaceCatalog {
  const entry = workspaceEntry(catalog, workspaceId);
  if (entry === undefined) return catalog;
  return withReadyEntry(catalog, workspaceId, {
    ...entry.vault,
    remote: { id: binding.id, incarnation: binding.incarnation },
    memberAccountId: binding.accountId,
    syncIntent: 'on',
  });
}

/** The catalog with the workspace's entry local again: no vault, no member, sync off, complete. */
export function withLocalEntry(catalog: WorkspaceCatalog, workspaceId: string): WorkspaceCatalog {
  const entry = workspaceEntry(catalog, workspaceId);
  if (entry?.vault == null) return catalog;
  const { remote: _remote, memberAccountId: _member, ...rest } = entry.vault;
  return withReadyEntry(catalog, workspaceId, { ...rest, syncIntent: 'off' });
}
