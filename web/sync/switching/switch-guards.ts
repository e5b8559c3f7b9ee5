// What must hold before the open workspace changes (a switch, a sign-out, a
// relaunch): no dialog is open, nothing refuses, every open editor has saved
// its text, and no edit of the open workspace is still on its way to
// storage.

import { JOURNAL_KEY_PREFIX, JOURNAL_SESSION_KEY } from '../../engine/write-journal';
import { storageKeys } from '../../lib/storage-keys';

/** Marks the switch's own overlay, which must not count as an open dialog, or a switch would refuse itself. */
export const SWITCH_OVERLAY_ATTRIBUTE = 'data-workspace-switch-overlay';

const DIALOG_OPEN = 'Close the open dialog before switching workspaces. Its draft has been kept.';
const JOURNAL_UNREADABLE = 'This window’s recovery journal cannot be read, so unsaved edits cannot be ruled out. The workspace stays open.';
const EDITS_UNSAVED =
  'Some edits have not reached this workspace’s storage. Their recovery journal has been kept. Please finish saving before switching.';

/** Answers the sentence why the switch must not happen now, or nothing. */
export type SwitchRefusalHook = () => string | null | undefined | void;
/** Saves what an open editor holds; a failure stops the switch. */
export type SwitchFlushHook = () => void | Promise<void>;

// Arrays of wrappers, not sets of hooks: registration order is the order of
// asking, and one hook registered twice is two registrations.
const refusalHooks: { hook: SwitchRefusalHook }[] = [];
const flushHooks: { hook: SwitchFlushHook }[] = [];

function register<T>(list: { hook: T }[], hook: T): () => void {
  const registration = { hook };
  list.push(registration);
  return () => {
    const index = list.indexOf(registration);
    if (index !== -1) list.splice(index, 1);
  };
}

export const onWorkspaceSwitchRefusal = (hook: SwitchRefusalHook): (() => void) => register(refusalHooks, hook);
export const onBeforeWorkspaceSwitch = (hook: SwitchFlushHook): (() => void) => register(flushHooks, hook);

/**
 * Fails while a dialog is open, then with the first refusal (in registration
 * order), then runs every flush hook at once and fails with the first
 * failure by registration once all have settled.
 */
export async function assertCanSwitchWorkspace(): Promise<void> {
  if (dialogOpen()) throw new Error(DIALOG_OPEN);
  for (const { hook } of [...refusalHooks]) {
    const refusal = hook();
    if (typeof refusal === 'string' && refusal !== '') throw new Error(refusal);
  }
  const flushes = [...flushHooks].map(({ hook }) => {
    try {
      return Promise.resolve(hook());
    } catch (error) {
      return Promise.reject(error);
    }
  });
  const failure = (await Promise.allSettled(flushes)).find((result) => result.status === 'rejected');
  if (failure !== undefined) throw failure.reason;
}

function dialogOpen(): boolean {
  if (typeof document === 'undefined') return false;
  for (const element of document.querySelectorAll('[aria-modal="true"], dialog[open]')) {
    if (element.closest(`[${SWITCH_OVERLAY_ATTRIBUTE}]`) === null) return true;
  }
  return false;
}

/**
 * Fails while a write-journal key of this window's journal session exists
 * for the workspace: an edit made here has yet to reach its storage. The
 * session id is read here, not made: a window whose session id is lost
 * cannot tell its keys from others', so then any key of the workspace
 * counts.
 */
export function hasSessionJournal(workspaceId: string): void {
  const session = storedJournalSession();
  const prefix = `${JOURNAL_KEY_PREFIX}${workspaceId}.${session === null ? '' : `${session}.`}`;
  let storage: Storage | null;
  try {
    storage = globalThis.localStorage ?? null;
  } catch {
    storage = null;
  }
  // Without local storage there is no journal: every edit was refused before it was made.
  if (storage === null) return;
  let keys: string[];
  try {
    keys = storageKeys(storage);
  } catch {
    // Unsaved edits cannot be ruled out; staying is what loses nothing.
    throw new Error(JOURNAL_UNREADABLE);
  }
  if (keys.some((key) => key.startsWith(prefix))) throw new Error(EDITS_UNSAVED);
}

function storedJournalSession(): string | null {
  try {
    const stored = globalThis.sessionStorage?.getItem(JOURNAL_SESSION_KEY);
    return typeof stored === 'string' && stored !== '' ? stored : null;
  } catch {
    return null;
  }
}

/**
 * The two checks before the open workspace is left (a switch, a reload): the
 * switch guards, then, for the workspace given, this window's unsaved edits.
 */
export async function assertCanLeaveWorkspace(workspaceId: string | null): Promise<void> {
  await assertCanSwitchWorkspace();
  if (workspaceId !== null) hasSessionJournal(workspaceId);
}
