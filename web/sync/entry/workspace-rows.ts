// The entry screen's rows: every workspace this device has a copy of that the
// signed-in account (or nobody) may open, and every workspace of the account
// that has no copy here yet. Pure: the screen hands in what it has read.

import { compareCodeUnits } from '../../lib/code-unit-order';
import type { WorkspaceMeta } from '../../store/workspace-meta';
import { entryDraftFor } from '../catalog/entry-draft';
import { memberAccountOf, type WorkspaceCatalog, type WorkspaceCatalogEntry } from '../catalog/workspace-catalog';

/** A workspace of the account on the service. */
export interface OwnerVault {
  id: string;
  ownerId: string;
  incarnation: string;
  name: string;
  lastUsedAt?: string | null;
  [field: string]: unknown;
}

/** What reading a copy's storage metadata gave (readWorkspaceState). */
export type WorkspaceStateRead = { state: WorkspaceMeta } | { state: null; error: string };

export type WorkspaceRowKind = 'Local' | 'Synced' | 'Existing' | 'Remote' | 'Damaged';

export interface WorkspaceRow {
  key: string;
  /** The local workspace's id; null for a workspace only in the account or a damaged entry. */
  databaseId: string | null;
  /** The catalog id of a damaged entry (the one thing of it sure to be readable). */
  entryId?: string;
  /** Set when another row has the same name: what tells this one apart. */
  tellApart?: string;
  name: string;
  kind: WorkspaceRowKind;
  detail: string;
  canOpen: boolean;
  /** The account's workspace this row is, when the account's list holds it. */
  remote: OwnerVault | null;
  lastUsedAt: string | null;
}

export const STATE_UNREADABLE_DETAIL = 'Saved local data could not be opened. It has been kept.';
/** A copy whose database file was found missing or empty: said as it is. */
export const FILE_DETAILS: Readonly<Record<string, string>> = {
  workspace_file_missing: 'Its database file is missing from this device, so it cannot be opened',
  workspace_file_empty: 'Its database file on this device is empty, so it cannot be opened',
};
const failureDetail = (read: WorkspaceStateRead | undefined): string =>
  read !== undefined && read.state === null && Object.hasOwn(FILE_DETAILS, read.error) ? FILE_DETAILS[read.error]! : STATE_UNREADABLE_DETAIL;
export const REPAIR_DETAIL = 'Download again to repair this cache';
export const INCOMPLETE_DETAIL = 'Download incomplete · open to retry';
export const UNVERIFIED_DETAIL = 'Existing local copy · sync unverified';
export const REMOTE_DETAIL = 'In your account · not downloaded here';
export const SYNC_OFF_SUFFIX = ' · sync off';
/** A copy of the account whose publication is not finished, while it goes on. */
export const PUBLISHING_DETAIL = 'Not published yet · the publication goes on when the service answers';
/** One whose publication was refused, or whose record is damaged: it waits for the user. */
export const PUBLICATION_STOPPED_DETAIL = 'Not published · open it, then Settings, Sync diagnostics';
/** One that reached the account, but whose copy in the account failed its check after a fresh download: it waits for the user. */
export const PUBLICATION_UNCHECKED_DETAIL =
  'Not published · the account’s copy could not be checked · open it, then Settings, Sync diagnostics, Keep this workspace local';
export const DAMAGED_ENTRY_DETAIL =
  "This workspace's entry in the list is damaged, so it cannot be opened. The entry and any data on this device are kept; removing it from this list leaves its database on this device.";
const UNNAMED = 'Untitled workspace';

const publicationDetail = (stopped: boolean | 'unchecked'): string =>
  stopped === 'unchecked' ? PUBLICATION_UNCHECKED_DETAIL : stopped ? PUBLICATION_STOPPED_DETAIL : PUBLISHING_DETAIL;
const localDetail = (location: string) => `Only on ${location}`;
const syncedDetail = (location: string) => `On ${location} and in your account`;

/**
 * The rows, newest use first. `accountId` is the signed-in account (null when
 * signed out: copies bound to an account are then left out, as are copies of
 * another account when signed in). `states` holds the metadata reads of the
 * copies that were complete once; `remoteWorkspaces` the account's list;
 * `publicationStopped` tells a publication that waits for the user (true:
 * refused, or its record damaged; "unchecked": the account's copy could not
 * be checked) from one that goes on (false).
 */
export function buildWorkspaceRows(
  catalog: WorkspaceCatalog,
  accountId: string | null,
  states: Readonly<Record<string, WorkspaceStateRead | undefined>>,
  remoteWorkspaces: readonly OwnerVault[],
  location: string,
  publicationStopped: (workspaceId: string) => boolean | 'unchecked' = () => false,
): WorkspaceRow[] {
  const accountVaults = new Map(remoteWorkspaces.map((vault) => [vault.id, vault]));
  const copied = new Set<string>();
  const rows: WorkspaceRow[] = [];
  // The workspace the new-workspace dialog is still making: it is the dialog's,
  // and a card of it beside the dialog would be one workspace shown twice.
  const drafted = entryDraftFor(catalog, accountId)?.databaseId ?? null;

  for (const [id, entry] of Object.entries(catalog.workspaces)) {
    const vault = entry.vault;
    // Being removed: nothing to open.
    if (entry.deletion != null || id === drafted) continue;
    if (vault == null) {
      // Nothing but a vault's removal leaves an entry without one on purpose (a
      // link or an attach on the way has its own); listed, its copy never vanishes unseen.
      if (entry.localNavigation == null && entry.attach == null) rows.push(lostEntryRow(id, entry.name, entry.lastUsedAt));
      continue;
    }
    const member = memberAccountOf(entry);
    if (member !== null && member !== accountId) continue;
    const read = Object.hasOwn(states, id) ? states[id] : undefined;
    const failed = read !== undefined && read.state === null;
    const base = { key: id, databaseId: id, lastUsedAt: entry.lastUsedAt ?? null };

    if (vault.remote === undefined) {
      // A member without a vault: made as synced, its publication not finished.
      const publishing = member !== null;
      rows.push({
        ...base,
        name: entry.name ?? UNNAMED,
        kind: 'Local',
        detail: failed
          ? failureDetail(read)
          : publishing
            ? publicationDetail(publicationStopped(id))
            : localDetail(location),
        canOpen: !failed,
        remote: null,
      });
      continue;
    }

    copied.add(vault.remote.id);
    const remote = accountVaults.get(vault.remote.id) ?? null;
    const meta = read?.state ?? null;
    const ready = entry.initialization?.state === 'ready';
    let detail: string;
    let canOpen = true;
    if (failed) {
      detail = failureDetail(read);
      canOpen = false;
    } else if (!ready) {
      detail = INCOMPLETE_DETAIL;
    } else if ((remote !== null && remote.incarnation !== vault.remote.incarnation) || (meta !== null && !meta.initialized)) {
      // The account's workspace was reset since this copy was made, or the copy never finished its snapshot.
      detail = REPAIR_DETAIL;
      canOpen = false;
    } else if (remote !== null) {
      detail = syncedDetail(location) + (vault.syncIntent === 'off' ? SYNC_OFF_SUFFIX : '');
    } else {
      detail = UNVERIFIED_DETAIL;
    }
    rows.push({ ...base, name: entry.name ?? remote?.name ?? UNNAMED, kind: remote !== null ? 'Synced' : 'Existing', detail, canOpen, remote });
  }

  // Listed for every account: what is damaged cannot say whose it is.
  for (const [id, entry] of Object.entries(catalog.damagedWorkspaces ?? {})) {
    const { name, lastUsedAt } = (typeof entry === 'object' && entry !== null ? entry : {}) as Record<string, unknown>;
    rows.push(lostEntryRow(id, name, lastUsedAt));
  }

  for (const vault of remoteWorkspaces) {
    if (copied.has(vault.id)) continue;
    rows.push({
      key: `remote:${vault.id}`,
      databaseId: null,
      name: vault.name,
      kind: 'Remote',
      detail: REMOTE_DETAIL,
      canOpen: true,
      remote: vault,
      lastUsedAt: vault.lastUsedAt ?? null,
    });
  }

  markSameNames(rows);
  return rows.sort(compareRows);
}

function lostEntryRow(id: string, name: unknown, lastUsedAt: unknown): WorkspaceRow {
  return {
    key: `damaged:${id}`,
    databaseId: null,
    entryId: id,
    name: typeof name === 'string' && name !== '' ? name : UNNAMED,
    kind: 'Damaged',
    detail: DAMAGED_ENTRY_DETAIL,
    canOpen: false,
    remote: null,
    lastUsedAt: typeof lastUsedAt === 'string' ? lastUsedAt : null,
  };
}

const ID_SHOWN = 8;

// Two cards of one name would read alike, even to the last-used minute; the id's start differs.
function markSameNames(rows: WorkspaceRow[]): void {
  const counts = new Map<string, number>();
  for (const row of rows) counts.set(row.name, (counts.get(row.name) ?? 0) + 1);
  for (const row of rows) {
    if (counts.get(row.name)! < 2) continue;
    const id = row.databaseId ?? row.entryId ?? row.remote?.id ?? row.key;
    row.tellApart = `ID ${id.slice(0, ID_SHOWN)}`;
  }
}

function usedAt(row: WorkspaceRow): number | null {
  if (row.lastUsedAt === null) return null;
  const moment = Date.parse(row.lastUsedAt);
  return Number.isNaN(moment) ? null : moment;
}

// Last use, newest first (none or unreadable last), then name, then key.
function compareRows(a: WorkspaceRow, b: WorkspaceRow): number {
  const at = usedAt(a);
  const bt = usedAt(b);
  if (at !== bt) {
    if (at === null) return 1;
    if (bt === null) return -1;
    return bt - at;
  }
  return compareCodeUnits(a.name, b.name) || compareCodeUnits(a.key, b.key);
}
