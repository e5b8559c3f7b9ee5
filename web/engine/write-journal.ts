// The write journal: every local write of a workspace is kept in local
// storage from before the store is touched until it has arrived there, so a
// crash, a closed window or a failed commit loses no edit. The next start
// replays what is left; the store's replay records make a write that did
// arrive (and whose entry merely was not dropped) commit nothing.
//
// Keys: "kest.flat-v1.journal.<workspace>.<session>.<order>". The session is
// this window's journal session, a random id kept in session storage. Which
// sessions are still alive is told by Web Locks: each live window holds the
// shared lock "kest.flat-v1.journal-live.<session>" for as long as its
// document lives, and the browser releases it when the window closes or its
// process dies. Entries of a session whose lock nobody holds belong to a
// window that is gone and are replayed by whoever opens the workspace next.
// Where the platform has no lock manager every other session counts as gone;
// replaying a live window's entry is harmless, as the write lands once under
// its replay key whichever copy arrives first.

import type { MutationRecord } from './mutation-record';
import { traceFailure } from '../lib/boot-trace';
import { randomUuid } from '../lib/random-uuid';
import { removeLocalKeys } from './local-keys';
import type { ByTable } from './row-op';
import { isObject } from '../lib/is-object';

export const JOURNAL_KEY_PREFIX = 'kest.flat-v1.journal.';
export const JOURNAL_SESSION_KEY = 'kest.flat-v1.journal.session';
/** Not under JOURNAL_KEY_PREFIX, so no workspace's entries can be mistaken for it. */
export const JOURNAL_LIVE_LOCK_PREFIX = 'kest.flat-v1.journal-live.';

const WORKSPACE_ID = /^[a-zA-Z0-9_-]+$/;
const SESSION_ID = /^[a-zA-Z0-9_-]+$/;

export type JournalHandle = string;

export interface JournalEntry {
  /** The write's replay key: the mutation's id, or for a write without one the replay id it was made with. */
  id: string;
  byTable: ByTable;
  mutation: MutationRecord | null;
}

export interface JournalItem {
  handle: JournalHandle;
  entry: JournalEntry;
  /** Ascending in the order the writes were begun. */
  order: number;
  /** Failed attempts so far. */
  attempts: number;
}

export interface WriteJournal {
  /** Keeps the entry; null when local storage refuses it. */
  begin(entry: JournalEntry): JournalHandle | null;
  /** The write arrived: removes the entry. */
  commit(handle: JournalHandle): void;
  /** The write failed: keeps the entry and counts the attempt. */
  noteFailure(handle: JournalHandle): void;
  /** The entries of this window's session and of sessions no longer alive, in order. */
  pending(): Promise<JournalItem[]>;
}

/** The part of the Web Locks API the journal uses. */
export interface JournalLocks {
  request(name: string, options: { mode: 'shared' }, callback: () => Promise<unknown>): Promise<unknown>;
  query(): Promise<{ held?: { name?: string }[]; pending?: { name?: string }[] }>;
}

/** Where the journal keeps things; each getter answers null when the platform refuses. */
export interface JournalEnvironment {
  localStorage(): Storage | null;
  sessionStorage(): Storage | null;
  locks(): JournalLocks | null;
}

const guarded =
  <T>(get: () => T | undefined | null) =>
  (): T | null => {
    try {
      return get() ?? null;
    } catch {
      // A storage the page may not use throws on access.
      return null;
    }
  };

export const browserJournalEnvironment: JournalEnvironment = {
  localStorage: guarded(() => globalThis.localStorage),
  sessionStorage: guarded(() => globalThis.sessionStorage),
  locks: guarded(() => globalThis.navigator?.locks as JournalLocks | undefined),
};

function workspacePrefix(workspaceId: string): string {
  // A "." in the id would let one workspace's prefix cover another's keys.
  if (!WORKSPACE_ID.test(workspaceId)) throw new Error('Invalid workspace database identity');
  return `${JOURNAL_KEY_PREFIX}${workspaceId}.`;
}

// Used when session storage cannot keep the id: this page's id all the same.
let unstoredSessionId: string | null = null;

/** This window's journal session, and whether session storage holds it. */
export function journalSession(environment: JournalEnvironment = browserJournalEnvironment): { id: string; stored: boolean } {
  const storage = environment.sessionStorage();
  try {
    const stored = storage?.getItem(JOURNAL_SESSION_KEY);
    if (typeof stored === 'string' && SESSION_ID.test(stored)) return { id: stored, stored: true };
    const id = unstoredSessionId ?? randomUuid();
    if (storage !== null) {
      storage.setItem(JOURNAL_SESSION_KEY, id);
      return { id, stored: true };
    }
    unstoredSessionId = id;
    return { id, stored: false };
  } catch {
    unstoredSessionId ??= randomUuid();
    return { id: unstoredSessionId, stored: false };
  }
}

// Locks this page already holds, per lock manager.
const heldLocks = new WeakMap<object, Set<string>>();

function holdSessionLock(locks: JournalLocks | null, session: string): void {
  if (locks === null) return;
  let held = heldLocks.get(locks);
  if (held === undefined) heldLocks.set(locks, (held = new Set()));
  const name = JOURNAL_LIVE_LOCK_PREFIX + session;
  if (held.has(name)) return;
  held.add(name);
  // Held until the document goes away; shared, so a duplicated tab that
  // inherited the session can hold it too.
  locks.request(name, { mode: 'shared' }, () => new Promise<never>(() => {})).catch(() => held.delete(name));
}

async function liveSessions(locks: JournalLocks | null): Promise<Set<string>> {
  const sessions = new Set<string>();
  if (locks === null) return sessions;
  try {
    const { held = [], pending = [] } = await locks.query();
    for (const { name } of [...held, ...pending]) {
      if (typeof name === 'string' && name.startsWith(JOURNAL_LIVE_LOCK_PREFIX)) sessions.add(name.slice(JOURNAL_LIVE_LOCK_PREFIX.length));
    }
  } catch {
    // Without an answer every other session counts as gone (see the top).
  }
  return sessions;
}

let lastOrder = 0;

/** Strictly increasing within the page, and following the clock across pages. */
function nextOrder(): number {
  lastOrder = Math.max(Date.now(), lastOrder + 1);
  return lastOrder;
}

interface StoredItem {
  entry: JournalEntry;
  order: number;
  attempts: number;
}

function parseItem(text: string | null): StoredItem | null {
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || !isObject(value.entry) || typeof value.order !== 'number') return null;
  const { entry } = value;
  if (typeof entry.id !== 'string' || !isObject(entry.byTable) || !(entry.mutation === null || isObject(entry.mutation))) return null;
  return { entry: entry as unknown as JournalEntry, order: value.order, attempts: typeof value.attempts === 'number' ? value.attempts : 0 };
}

/** The journal of one workspace in this window; takes this window's session lock. */
export function openWriteJournal(workspaceId: string, environment: JournalEnvironment = browserJournalEnvironment): WriteJournal {
  const prefix = workspacePrefix(workspaceId);
  const session = journalSession(environment);
  holdSessionLock(environment.locks(), session.id);
  const ownPrefix = `${prefix}${session.id}.`;

  return {
    begin(entry) {
      const storage = environment.localStorage();
      if (storage === null) return null;
      try {
        let order = nextOrder();
        // Never overwrite a kept entry, even if the clock went back since it was made.
        while (storage.getItem(ownPrefix + order) !== null) order = nextOrder();
        const handle = ownPrefix + order;
        storage.setItem(handle, JSON.stringify({ entry, order, attempts: 0 } satisfies StoredItem));
        return handle;
      } catch {
        return null;
      }
    },

    commit(handle) {
      try {
        environment.localStorage()?.removeItem(handle);
      } catch {
        // The entry stays and is replayed at the next start, where its write commits nothing.
      }
    },

    noteFailure(handle) {
      const storage = environment.localStorage();
      if (storage === null) return;
      try {
        const item = parseItem(storage.getItem(handle));
        if (item === null) return;
        storage.setItem(handle, JSON.stringify({ ...item, attempts: item.attempts + 1 } satisfies StoredItem));
      } catch {
        // The entry is kept as it was; only its count is lost.
      }
    },

    async pending() {
      const storage = environment.localStorage();
      if (storage === null) return [];
      const live = await liveSessions(environment.locks());
      const current = journalSession(environment);
      const items: JournalItem[] = [];
      for (const key of journalKeys(storage, prefix)) {
        const rest = key.slice(prefix.length);
        const owner = rest.slice(0, rest.indexOf('.'));
        // Without a stored session id, no key can be told to be another window's.
        const ours = !current.stored || owner === current.id;
        if (!ours && live.has(owner)) continue;
        const item = parseItem(storage.getItem(key));
        if (item !== null) items.push({ handle: key, ...item });
      }
      return items.sort((a, b) => a.order - b.order || (a.handle < b.handle ? -1 : a.handle > b.handle ? 1 : 0));
    },
  };
}

function journalKeys(storage: Storage, prefix: string): string[] {
  const keys: string[] = [];
  for (let index = 0; index < storage.length; index++) {
    const key = storage.key(index);
    if (key !== null && key.startsWith(prefix) && key.indexOf('.', prefix.length) > prefix.length) keys.push(key);
  }
  return keys;
}

// The journal's bookkeeping never decides whether a write landed: a failure
// of it leaves the entry as it was, which the next start replays, and it
// lands once.
export function journalQuietly(run: () => void): void {
  try {
    run();
  } catch (error) {
    traceFailure('engine:journalBookkeepingFailed', error);
  }
}

/**
 * Replays the journal's leftovers in the order their writes were begun, each
 * under its own replay key, so a write that had arrived before commits
 * nothing. An entry that lands is dropped; one that fails stays, its attempt
 * counted, and the replay goes on with the next.
 */
export async function replayJournal(journal: WriteJournal, write: (entry: JournalEntry) => Promise<unknown>): Promise<void> {
  const items = [...(await journal.pending())].sort((a, b) => a.order - b.order);
  for (const { handle, entry } of items) {
    try {
      await write(entry);
    } catch (error) {
      traceFailure('engine:journalReplayFailed', error);
      journalQuietly(() => journal.noteFailure(handle));
      continue;
    }
    journalQuietly(() => journal.commit(handle));
  }
}

/** Removes every journal entry of the workspace, of every session (the workspace's data is being deleted). */
export function clearWriteJournal(workspaceId: string, environment: JournalEnvironment = browserJournalEnvironment): void {
  const prefix = workspacePrefix(workspaceId);
  removeLocalKeys(environment.localStorage(), [prefix], {
    unavailable: 'Workspace recovery storage is unavailable; removal must be retried.',
    remaining: 'Workspace recovery entries remain; removal must be retried.',
  });
}
