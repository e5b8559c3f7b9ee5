// The signed-in account's own workspaces on the service, for the entry
// screen. The names the service gives win over the catalog's: a rename on
// another device shows here, and the screen hears of it through the catalog
// event only when a name really changed (the screen refreshes on that event,
// so an event for nothing would make it ask again and again).

import { accountCredential, fenceAccountWork, signedInAccountId, VAULT_CATALOG_CHANGED_EVENT } from '../../account';
import { traceFailure } from '../../lib/boot-trace';
import {
  apiFetch,
  isAbortError,
  readWorkspaceCatalog,
  requestWithin,
  SERVICE_REQUEST_TIMEOUT_MS,
  updateWorkspaceCatalog,
  type OwnerVault,
  type ServiceFetch,
  type WorkspaceCatalog,
} from '../../sync';
import { isObject } from '../../lib/is-object';

export const OWNER_VAULTS_PATH = '/api/vaults';
export const OWNER_VAULTS_TIMED_OUT = "The account's workspaces could not be listed: the service did not answer in time.";

const isText = (value: unknown): value is string => typeof value === 'string';

function ownerVaultOf(value: unknown, accountId: string): OwnerVault | null {
  if (!isObject(value)) return null;
  const { id, ownerId, incarnation, name, lastUsedAt } = value;
  if (!isText(id) || id === '' || !isText(ownerId) || !isText(incarnation) || !isText(name)) return null;
  // The account's own only: a workspace shared with it is not one it can download as owner.
  if (ownerId !== accountId) return null;
  return { ...value, id, ownerId, incarnation, name, lastUsedAt: isText(lastUsedAt) ? lastUsedAt : null };
}

/** [] when signed out or without a usable token; rejects when the service cannot be asked, answers a failure or does not answer in time. */
export async function listOwnerVaults(fetchService: ServiceFetch = apiFetch): Promise<OwnerVault[]> {
  const accountId = signedInAccountId();
  if (accountId === null || accountCredential(accountId) === null) return [];
  const fence = fenceAccountWork(accountId);
  try {
    // A small list: the short deadline, and an account change ends it at once.
    const answer = await requestWithin(fetchService, SERVICE_REQUEST_TIMEOUT_MS, fence.signal, OWNER_VAULTS_TIMED_OUT, async (fetch) => {
      const response = await fetch(OWNER_VAULTS_PATH, {
        method: 'GET',
        headers: { Accept: 'application/json', Authorization: `Bearer ${fence.credential.token}` },
      });
      fence.check();
      if (!response.ok) throw new Error(`The account's workspaces could not be listed: the service answered ${response.status}.`);
      // A body the deadline cut is no answer at all, not a wrong one.
      return (await response.json().catch((error: unknown) => {
        if (isAbortError(error)) throw error;
        return undefined;
      })) as unknown;
    });
    fence.check();
    if (!isObject(answer) || !Array.isArray(answer.vaults))
      throw new Error("The account's workspaces could not be listed: the answer was not a list.");
    const vaults = answer.vaults.map((value) => ownerVaultOf(value, accountId)).filter((vault): vault is OwnerVault => vault !== null);
    await adoptNames(accountId, vaults);
    return vaults;
  } finally {
    fence.release();
  }
}

// The catalog entries of this account's copies whose name differs from the service's.
function renamed(catalog: WorkspaceCatalog, accountId: string, names: ReadonlyMap<string, string>): string[] {
  return Object.entries(catalog.workspaces)
    .filter(([, entry]) => {
      const remoteId = entry.vault?.remote?.id;
      if (remoteId === undefined || entry.vault?.memberAccountId !== accountId || !names.has(remoteId)) return false;
      return entry.name !== names.get(remoteId);
    })
    .map(([id]) => id);
}

async function adoptNames(accountId: string, vaults: readonly OwnerVault[]): Promise<void> {
  const names = new Map(vaults.map((vault) => [vault.id, vault.name]));
  try {
    // Most refreshes change nothing: no lock and no write for them.
    if (renamed(readWorkspaceCatalog(), accountId, names).length === 0) return;
    let changed = false;
    await updateWorkspaceCatalog((catalog) => {
      const ids = renamed(catalog, accountId, names);
      changed = ids.length > 0;
      if (!changed) return catalog;
      const workspaces = { ...catalog.workspaces };
      for (const id of ids) workspaces[id] = { ...workspaces[id], name: names.get(workspaces[id]!.vault!.remote!.id)! };
      return { ...catalog, workspaces };
    });
    if (changed) window.dispatchEvent(new Event(VAULT_CATALOG_CHANGED_EVENT));
  } catch (error) {
    // The list itself is good; the names follow on the next refresh.
    traceFailure('entry:vaultNamesFailed', error);
  }
}
