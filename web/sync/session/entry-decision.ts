// The start-up decision between the workspace entry screen and the app, the
// entry gate that tells others it was made, and the entry choice it rests
// on: per account, the workspace last opened from the entry screen or by a
// switch, kept in the catalog. A signed-in account opens its active
// workspace directly only when that is its choice; signed out, a local
// workspace opens directly and a bound one counts as another account's.

import { memberAccountOf, readWorkspaceCatalog, workspaceEntry, type WorkspaceCatalog } from '../catalog/workspace-catalog';
import { sessionAccount } from './session-account';

/** The catalog member of the entry choices: account id to workspace id. */
export const ENTRY_CHOICES_MEMBER = 'entryChoices';

const present = (value: unknown): boolean => value !== undefined && value !== null;

function entryChoices(catalog: WorkspaceCatalog): Record<string, unknown> {
  const choices = catalog[ENTRY_CHOICES_MEMBER];
  return typeof choices === 'object' && choices !== null && !Array.isArray(choices) ? (choices as Record<string, unknown>) : {};
}

/** The catalog with the account's entry choice set to the workspace (nothing for nobody signed in). */
export function withEntryChoice(catalog: WorkspaceCatalog, accountId: string | null, workspaceId: string): WorkspaceCatalog {
  if (accountId === null) return catalog;
  return { ...catalog, [ENTRY_CHOICES_MEMBER]: { ...entryChoices(catalog), [accountId]: workspaceId } };
}

/** True when the entry screen must be shown for this catalog and account (null: nobody signed in). */
export function needsEntryScreen(catalog: WorkspaceCatalog, accountId: string | null): boolean {
  // While something is under way the app (the workspace session) decides.
  if (Object.values(catalog.workspaces).some((entry) => present(entry.attach) || present(entry.deletion))) return false;
  const active = catalog.active === null ? undefined : workspaceEntry(catalog, catalog.active);
  if (active !== undefined) {
    if (active.vault == null && !present(active.localNavigation)) return false;
    if (active.vault != null && present((active.vault as Record<string, unknown>).transition)) return false;
  }
  if (active === undefined) return true;
  const member = memberAccountOf(active);
  if (member !== null && member !== accountId) return true;
  if (accountId === null) return false;
  return entryChoices(catalog)[accountId] !== catalog.active;
}

let decision: Promise<boolean> | null = null;

/**
 * The page's one start-up decision: true when the entry screen must be
 * shown. A pending sign-in is taken over first, so the decision is made for
 * the account it brings; one for another account than the signed-in one is
 * refused, and the refusal is the decision's failure.
 */
export function decideEntry(): Promise<boolean> {
  decision ??= decide();
  return decision;
}

async function decide(): Promise<boolean> {
  const account = sessionAccount();
  const pending = account.foreignPendingSignIn();
  if (pending !== null) await account.adoptSignIn(pending);
  return needsEntryScreen(readWorkspaceCatalog(), account.signedInAccountId());
}

let openGate!: () => void;

/** Settles once the entry screen was signalled or the workspace session made its start-up decision; never rejects. */
export const entryGate: Promise<void> = new Promise<void>((resolve) => (openGate = resolve));

/** Resolves the entry gate; again, it has no effect. */
export function signalEntryScreen(): void {
  openGate();
}
