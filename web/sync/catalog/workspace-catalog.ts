// The workspace catalog: which workspaces this profile knows, which one is
// active and what the entry screen was about to create, kept in local
// storage under one key and changed only under one exclusive lock, so the
// windows of the profile never lose each other's updates.
//
// The catalog is read by every window at start-up and on each switch, so a
// damaged one must never be lost by a write: its text is set aside under a
// key of its own before the first update replaces it, and the valid entries
// of every set-aside copy are carried back into the list once (the copy's
// key is then recorded, so a workspace removed later stays removed). The
// entries are read one by one: a damaged entry never hides the others. It
// is kept in the stored list as it was, copied aside on its own, and read
// into `damagedWorkspaces` instead of `workspaces`, so nothing that opens a
// workspace ever sees it. A catalog written by a newer build is read (its
// known fields mean what they meant) but never written, since this build
// would drop what it does not know.
//
// A list lost altogether, or stored as text that is no list at all, comes
// back from the copy the device keeps (catalog-copy.ts registers it as the
// recovery): at start-up, and at the first update that finds it so, under
// the same lock and before the update's own change.

import { isObject } from '../../lib/is-object';
import { createRegistry } from '../../lib/registry';
import { traceFailure } from '../../lib/boot-trace';
import { inWindowLock, webLocks } from '../../lib/web-locks';
import { randomUuid } from '../../lib/random-uuid';
import { writeLastUserFlag } from './session-flags';

export const CATALOG_KEY = 'kest:flat-v1:workspaces';
/** The version this build writes; a higher one is read but not written. */
export const CATALOG_VERSION = 1;
/** Held (exclusively) by every update across the profile's windows. */
export const CATALOG_LOCK = 'kest:flat-v1:workspaces:update';
/** A damaged catalog's text is kept under this prefix and the time it was set aside. */
export const CORRUPT_CATALOG_PREFIX = 'kest:flat-v1:workspaces:corrupt:';

export type SyncIntent = 'on' | 'off';

export interface WorkspaceVault {
  /** The vault on the service; absent for a workspace never published. */
  remote?: { id: string; incarnation: string };
  /** The account that is the vault's member on this device; a workspace with one is bound. */
  memberAccountId?: string;
  syncIntent?: SyncIntent;
}

export interface WorkspaceCatalogEntry {
  name?: string;
  /** Absent for an entry without a local copy. */
  vault?: WorkspaceVault;
  localNavigation?: unknown;
  attach?: unknown;
  /** Set once the removal of the local copy has begun (workspace-removal.ts). */
  deletion?: { requestedAt: string };
  /** `state` "ready" once the local copy was complete. */
  initialization?: { state?: string; [field: string]: unknown };
  lastUsedAt?: string;
  [field: string]: unknown;
}

export interface EntryDraft {
  accountId: string | null;
  databaseId: string;
  mode: 'local' | 'sync';
}

export interface WorkspaceCatalog {
  version: number;
  active: string | null;
  workspaces: Record<string, WorkspaceCatalogEntry>;
  entryDraft?: EntryDraft | null;
  flatResetNoticeAcknowledged?: boolean;
  /**
   * The stored entries that could not be read, by id, as they are stored.
   * Filled by the read and written back into `workspaces` by every update
   * (an update cannot change them); never stored under this name.
   */
  damagedWorkspaces?: Record<string, unknown>;
  /** Keys of set-aside copies whose valid entries were carried back, with how many came back. */
  restoredCopies?: Record<string, number>;
  /** Damaged entry ids and restored copy keys the user was told of (catalog-damage.ts). */
  damageAcknowledged?: string[];
  [field: string]: unknown;
}

export type CatalogUpdater = (catalog: WorkspaceCatalog) => WorkspaceCatalog;

/** Local storage is missing or refuses: the catalog cannot be read or written. */
export class CatalogUnavailable extends Error {
  constructor(message = 'The workspace list is unavailable because local storage cannot be used. Nothing was changed.', options?: ErrorOptions) {
    super(message, options);
    this.name = 'CatalogUnavailable';
  }
}

/** The stored text is not a catalog (or an update answered something that is not one). */
export class CatalogCorrupt extends Error {
  constructor(message = 'The workspace list is damaged and could not be read. It has been kept as it was.', options?: ErrorOptions) {
    super(message, options);
    this.name = 'CatalogCorrupt';
  }
}

/** The catalog was written by a newer build; this one reads it but does not write it. */
export class CatalogTooNew extends Error {
  constructor() {
    super('The workspace list was saved by a newer version of Halvane. Update the app to change it; the list has been kept as it was.');
    this.name = 'CatalogTooNew';
  }
}

export const emptyCatalog = (): WorkspaceCatalog => ({ version: CATALOG_VERSION, active: null, workspaces: {} });

/** A new random id for a workspace or an operation. */
export const newId = (): string => randomUuid();

/** The current time as ISO 8601 text. */
export const now = (): string => new Date().toISOString();

/** The catalog's entry of the workspace, if it has one (own members only: an id is any text). */
export function workspaceEntry(catalog: WorkspaceCatalog, workspaceId: string): WorkspaceCatalogEntry | undefined {
  return Object.hasOwn(catalog.workspaces, workspaceId) ? catalog.workspaces[workspaceId] : undefined;
}

/**
 * The catalog with the workspace's entry complete (initialization "ready"),
 * and with `vault` in place of its vault when given; unchanged when it has
 * no such entry, or it is ready already with nothing else to change.
 */
export function withReadyEntry(catalog: WorkspaceCatalog, workspaceId: string, vault?: WorkspaceVault): WorkspaceCatalog {
  const entry = workspaceEntry(catalog, workspaceId);
  if (entry === undefined || (vault === undefined && entry.initialization?.state === 'ready')) return catalog;
  const ready = { ...entry, ...(vault === undefined ? {} : { vault }), initialization: { ...entry.initialization, state: 'ready' } };
  return { ...catalog, workspaces: { ...catalog.workspaces, [workspaceId]: ready } };
}

/** The account bound to the entry (its vault's member on this device), or null for a local workspace. */
export function memberAccountOf(entry: WorkspaceCatalogEntry | undefined): string | null {
  const member = entry?.vault?.memberAccountId;
  return typeof member === 'string' && member !== '' ? member : null;
}

/** The catalog as stored; fails with CatalogUnavailable or CatalogCorrupt when it cannot be read. */
export function readWorkspaceCatalog(): WorkspaceCatalog {
  const storage = catalogStorage();
  return withSetAsideEntries(storage, parseCatalog(readStoredText(storage))).catalog;
}

/** The current catalog, as readWorkspaceCatalog reads it. */
export function catalogSnapshot(): WorkspaceCatalog {
  return readWorkspaceCatalog();
}

/**
 * Applies the updater to the catalog read under the catalog lock and stores
 * its answer; answers the stored catalog. The updater runs synchronously
 * inside the lock, so nothing can change the catalog between its read and
 * the write; an updater that throws or answers no catalog, or a write that
 * storage refuses, leaves everything as it was. A list lost or stored as
 * text that is no list is first brought back as `recoverCatalog` does; one
 * that still does not read is set aside and updated from empty.
 */
export function updateWorkspaceCatalog(updater: CatalogUpdater, { forget }: { forget?: string } = {}): Promise<WorkspaceCatalog> {
  // A list that is lost or no list comes back first; the update then applies to it.
  const update = () => (needsRecovery() ? recoverNow().then(() => updateNow(updater, forget)) : updateNow(updater, forget));
  return withCatalogLock(update).then((catalog) => {
    for (const listener of changeListeners.items()) {
      queueMicrotask(() => {
        try {
          listener();
        } catch (error) {
          traceFailure('catalog:listenerFailed', error);
        }
      });
    }
    return catalog;
  });
}

function withCatalogLock<T>(task: () => T | Promise<T>): Promise<T> {
  const locks = webLocks();
  return locks === null ? inWindowLock(CATALOG_LOCK, task) : locks.request(CATALOG_LOCK, { mode: 'exclusive' }, task);
}

const changeListeners = createRegistry<() => void>();

/** What a stored update did to the list, for the device copy. */
export interface CatalogWrite {
  /** The whole stored text. */
  text: string;
  /** The update left no workspace of a list that had some: they were removed. */
  emptied: boolean;
}

const writtenListeners = createRegistry<(write: CatalogWrite) => void>();

/**
 * Called synchronously, inside the catalog lock, after every update this
 * page stored (the device copy follows it). A listener's failure is traced
 * and never fails the update.
 */
export function onCatalogWritten(listener: (write: CatalogWrite) => void): () => void {
  return writtenListeners.add(listener);
}

function tellWritten(write: CatalogWrite): void {
  for (const listener of writtenListeners.items()) {
    try {
      listener(write);
    } catch (error) {
      traceFailure('catalog:writtenListenerFailed', error);
    }
  }
}

/** The stored text of the catalog, or null when the key is missing altogether. */
export function readCatalogText(): string | null {
  const storage = catalogStorage();
  return readStoredText(storage);
}

/** Whether the text reads as a list (its entries may still be damaged: they are read one by one). */
export function readsAsCatalog(text: string | null): text is string {
  if (text === null) return false;
  try {
    parseCatalog(text);
    return true;
  } catch {
    return false;
  }
}

/** Whether the text reads as a list that names at least one workspace, damaged entries included. */
export function namesWorkspaces(text: string | null): boolean {
  if (text === null) return false;
  try {
    const catalog = parseCatalog(text);
    return Object.keys(catalog.workspaces).length + Object.keys(catalog.damagedWorkspaces ?? {}).length > 0;
  } catch {
    return false;
  }
}

/** Where a lost list is brought back from. */
export interface CatalogRecovery {
  /** The list kept aside, as it was stored, or null. */
  read(): Promise<string | null>;
  /** Told, inside the lock, once the list was brought back from it. */
  restored(): void;
}

let recovery: CatalogRecovery | null = null;

/** Sets (or, with null, clears) where a lost list is brought back from. */
export function setCatalogRecovery(next: CatalogRecovery | null): void {
  recovery = next;
}

function needsRecovery(): boolean {
  return recovery !== null && !readsAsCatalog(readStoredText(catalogStorage()));
}

/**
 * When the key is missing, or holds text that is no list at all, brings the
 * list back under the catalog lock from the recovery, exactly as it was kept,
 * when that names a workspace; an unreadable text is set aside first.
 * Answers whether it did. Never over a list that reads: one stored meanwhile
 * wins.
 */
export function recoverCatalog(): Promise<boolean> {
  return needsRecovery() ? withCatalogLock(recoverNow) : Promise.resolve(false);
}

async function recoverNow(): Promise<boolean> {
  const source = recovery;
  if (source === null) return false;
  const storage = catalogStorage();
  const found = readStoredText(storage);
  if (readsAsCatalog(found)) return false;
  let kept: string | null;
  try {
    kept = await source.read();
  } catch (error) {
    // The update goes on as it would without a copy.
    traceFailure('catalog:recoveryUnread', error);
    return false;
  }
  if (kept === null || !namesWorkspaces(kept) || readStoredText(storage) !== found) return false;
  const asideKey = found === null ? null : setAside(storage, found);
  try {
    storage.setItem(CATALOG_KEY, kept);
  } catch (error) {
    // The text is still under the catalog key: its copy aside is taken back, so a retry adds none.
    if (asideKey !== null) {
      try {
        storage.removeItem(asideKey);
      } catch (removal) {
        traceFailure('catalog:setAsideNotTakenBack', removal);
      }
    }
    throw new CatalogUnavailable('The workspace list could not be restored because local storage refused it. Nothing was changed.', { cause: error });
  }
  const restored = parseCatalog(kept);
  writeLastUserFlag(restored.active === null ? null : memberAccountOf(workspaceEntry(restored, restored.active)));
  source.restored();
  return true;
}

/**
 * The catalog without the entry of that id, damaged or not (its copy's data
 * on this device is not touched: only the list forgets it). The active
 * workspace is cleared when it was that one.
 */
export function removeFromWorkspaceList(workspaceId: string): Promise<WorkspaceCatalog> {
  return updateWorkspaceCatalog(
    (catalog) => {
      const workspaces = { ...catalog.workspaces };
      delete workspaces[workspaceId];
      return { ...catalog, workspaces, active: catalog.active === workspaceId ? null : catalog.active };
    },
    { forget: workspaceId },
  );
}

/**
 * Called, each in a microtask of its own, after every update this page
 * stored; another window's update reaches this one as a storage event on
 * CATALOG_KEY instead. Answers the remover.
 */
export function onWorkspaceCatalogChange(listener: () => void): () => void {
  return changeListeners.add(listener);
}

// `forget`: the id of a damaged entry that is not written back (it was set aside already).
function updateNow(updater: CatalogUpdater, forget?: string): WorkspaceCatalog {
  const storage = catalogStorage();
  const text = readStoredText(storage);
  let current: WorkspaceCatalog;
  let damaged = false;
  try {
    current = parseCatalog(text);
  } catch (error) {
    if (!(error instanceof CatalogCorrupt)) throw error;
    current = emptyCatalog();
    damaged = true;
  }
  if (current.version > CATALOG_VERSION) throw new CatalogTooNew();
  const restored = withSetAsideEntries(storage, current);
  current = restored.catalog;
  const damagedEntries = { ...current.damagedWorkspaces };

  const answer: unknown = updater(structuredClone(current));
  if (isThenable(answer)) throw new TypeError('The workspace list updater must answer the new list synchronously. Nothing was changed.');
  let next: WorkspaceCatalog;
  try {
    const plain = JSON.parse(JSON.stringify(answer ?? null)) as unknown;
    if (isObject(plain)) delete plain.damagedWorkspaces;
    next = checkCatalog(plain, { strict: true });
  } catch (error) {
    throw new CatalogCorrupt('The workspace list update was refused: it did not answer a valid list. The list has been kept as it was.', {
      cause: error,
    });
  }
  if (next.version !== CATALOG_VERSION) {
    throw new CatalogCorrupt('The workspace list update was refused: it changed the list version. The list has been kept as it was.');
  }

  if (damaged) setAside(storage, text!);
  // The damaged entries go back as they were stored, each copied aside once on its own.
  const unsaved = Object.keys(damagedEntries).filter((id) => !Object.hasOwn(next.workspaces, id) && !restored.setAsideIds.has(id));
  if (unsaved.length > 0) {
    const key = setAside(storage, JSON.stringify({ version: CATALOG_VERSION, active: null, workspaces: pick(damagedEntries, unsaved) }));
    next.restoredCopies = { ...next.restoredCopies, [key]: 0 };
  }
  const kept = Object.keys(damagedEntries).filter((id) => id !== forget);
  const stored = { ...next, workspaces: { ...pick(damagedEntries, kept), ...next.workspaces } };
  const storedText = JSON.stringify(stored);
  try {
    storage.setItem(CATALOG_KEY, storedText);
  } catch (error) {
    throw new CatalogUnavailable('The workspace list could not be saved because local storage refused it. Nothing was changed.', { cause: error });
  }
  const listed = Object.keys(current.workspaces).length + Object.keys(damagedEntries).length;
  tellWritten({ text: storedText, emptied: listed > 0 && Object.keys(stored.workspaces).length === 0 });
  // The sign-in link check compares the flag with the stored profile's account id.
  writeLastUserFlag(next.active === null ? null : memberAccountOf(workspaceEntry(next, next.active)));
  return parseCatalog(JSON.stringify(stored));
}

const pick = (entries: Record<string, unknown>, ids: readonly string[]): Record<string, unknown> =>
  Object.fromEntries(ids.map((id) => [id, entries[id]]));

/** Answers the key the copy was stored under. */
function setAside(storage: Storage, text: string): string {
  try {
    let key = CORRUPT_CATALOG_PREFIX + now();
    // Never over an earlier copy, even one set aside in the same millisecond.
    for (let n = 1; storage.getItem(key) !== null; n++) key = `${CORRUPT_CATALOG_PREFIX}${now()}-${n}`;
    storage.setItem(key, text);
    return key;
  } catch (error) {
    throw new CatalogUnavailable(
      'The workspace list is damaged and could not be set aside, because local storage refused the copy. It has been kept as it was and nothing was changed.',
      { cause: error },
    );
  }
}

function catalogStorage(): Storage {
  let storage: Storage | undefined;
  try {
    storage = globalThis.localStorage;
  } catch (error) {
    throw new CatalogUnavailable(undefined, { cause: error });
  }
  if (storage == null) throw new CatalogUnavailable();
  return storage;
}

function readStoredText(storage: Storage): string | null {
  try {
    return storage.getItem(CATALOG_KEY);
  } catch (error) {
    throw new CatalogUnavailable(undefined, { cause: error });
  }
}

function parseCatalog(text: string | null): WorkspaceCatalog {
  if (text === null) return emptyCatalog();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    throw new CatalogCorrupt(undefined, { cause: error });
  }
  return checkCatalog(value);
}

const isText = (value: unknown): value is string => typeof value === 'string';
const optional = (value: unknown, check: (value: unknown) => boolean) => value === undefined || check(value);

/**
 * The catalog's shape as this build relies on it; members it does not know
 * are kept as they are. A damaged entry is moved to `damagedWorkspaces`, or
 * fails the whole answer when `strict` (an update's answer must be whole).
 */
function checkCatalog(value: unknown, { strict = false } = {}): WorkspaceCatalog {
  const fail = (what: string): never => {
    throw new CatalogCorrupt(undefined, { cause: new Error(what) });
  };
  if (!isObject(value)) return fail('not an object');
  if (!Number.isSafeInteger(value.version) || (value.version as number) < 1) fail('no version');
  if (value.active !== null && !isText(value.active)) fail('active is neither null nor a text');
  if (!isObject(value.workspaces)) return fail('workspaces is not an object');
  const workspaces: Record<string, WorkspaceCatalogEntry> = {};
  const damaged: Record<string, unknown> = {};
  for (const [id, entry] of Object.entries(value.workspaces)) {
    if (isObject(entry) && checkEntry(entry)) workspaces[id] = entry;
    else if (strict) fail(`the entry of ${JSON.stringify(id)} is malformed`);
    else damaged[id] = entry;
  }
  if (!optional(value.entryDraft, (draft) => draft === null || isObject(draft))) fail('entryDraft is malformed');
  if (!optional(value.flatResetNoticeAcknowledged, (flag) => typeof flag === 'boolean')) fail('flatResetNoticeAcknowledged is not a boolean');
  const catalog = value as WorkspaceCatalog;
  if (!optional(catalog.restoredCopies, isObject)) delete catalog.restoredCopies;
  if (!optional(catalog.damageAcknowledged, (ids) => Array.isArray(ids) && ids.every(isText))) delete catalog.damageAcknowledged;
  if (Object.keys(damaged).length === 0) return catalog;
  return { ...catalog, workspaces, damagedWorkspaces: damaged };
}

function checkEntry(entry: Record<string, unknown>): boolean {
  const { vault, initialization } = entry;
  if (!optional(entry.name, isText) || !optional(entry.lastUsedAt, isText)) return false;
  if (!optional(initialization, (value) => isObject(value) && optional(value.state, isText))) return false;
  if (vault === undefined) return true;
  if (!isObject(vault)) return false;
  const { remote } = vault;
  if (!optional(vault.syncIntent, (intent) => intent === 'on' || intent === 'off')) return false;
  if (!optional(vault.memberAccountId, isText)) return false;
  if (remote === undefined) return true;
  // A vault on the service always has its member on this device: the store's binding needs both.
  return isObject(remote) && isText(remote.id) && isText(remote.incarnation) && isText(vault.memberAccountId);
}

interface SetAsideRead {
  catalog: WorkspaceCatalog;
  /** Ids of damaged entries that a set-aside copy holds already. */
  setAsideIds: Set<string>;
}

/**
 * The catalog with the valid entries of every set-aside copy not carried
 * back yet (their ids absent from it), and those copies recorded in
 * `restoredCopies`. A copy that cannot be read brings nothing back.
 */
function withSetAsideEntries(storage: Storage, catalog: WorkspaceCatalog): SetAsideRead {
  const restoredCopies = { ...catalog.restoredCopies };
  const workspaces = { ...catalog.workspaces };
  const setAsideIds = new Set<string>();
  let changed = false;
  for (const key of setAsideKeys(storage)) {
    let copy: WorkspaceCatalog | null = null;
    try {
      copy = parseCatalog(storage.getItem(key));
    } catch {
      // Kept where it is; there is nothing in it this build can read.
    }
    if (Object.hasOwn(restoredCopies, key)) {
      for (const id of Object.keys(copy?.damagedWorkspaces ?? {})) setAsideIds.add(id);
      continue;
    }
    let count = 0;
    for (const [id, entry] of Object.entries(copy?.workspaces ?? {})) {
      if (Object.hasOwn(workspaces, id) || Object.hasOwn(catalog.damagedWorkspaces ?? {}, id)) continue;
      workspaces[id] = entry;
      count++;
    }
    restoredCopies[key] = count;
    changed = true;
  }
  if (!changed) return { catalog, setAsideIds };
  return { catalog: { ...catalog, workspaces, restoredCopies }, setAsideIds };
}

function setAsideKeys(storage: Storage): string[] {
  const keys: string[] = [];
  for (let index = 0; index < storage.length; index++) {
    const key = storage.key(index);
    if (key !== null && key.startsWith(CORRUPT_CATALOG_PREFIX)) keys.push(key);
  }
  return keys.sort();
}

const isThenable = (value: unknown): boolean =>
  (typeof value === 'object' || typeof value === 'function') && value !== null && typeof (value as { then?: unknown }).then === 'function';

export interface ActiveWorkspace {
  id: string;
  /** True when the workspace has an account bound to it (a vault member on this device). */
  bound: boolean;
  record: WorkspaceCatalogEntry;
}

/** The catalog's active workspace, or null; throws when the catalog cannot be read (callers take that as null). */
export function activeWorkspaceRecord(): ActiveWorkspace | null {
  const catalog = readWorkspaceCatalog();
  if (catalog.active === null) return null;
  const record = workspaceEntry(catalog, catalog.active);
  if (record === undefined) return null;
  return { id: catalog.active, bound: memberAccountOf(record) !== null, record };
}
