// The device's copy of the catalog over a recording stand-in for the host's
// SQL, with the real catalog in the page's local storage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '../../testing/fakes/journal-environment';
import { FakeWebLocks, installWebLocks } from '../../testing/fakes/web-locks';
import {
  CATALOG_COPY_DATABASE,
  catalogCopySettled,
  catalogRestoredUntold,
  markCatalogRestoreTold,
  reconcileCatalogCopy,
  resetCatalogCopyForTests,
  sqlCatalogCopyStore,
  type CatalogCopyStore,
  type GenericSql,
} from './catalog-copy';
import { LAST_USER_FLAG } from './session-flags';
import {
  CATALOG_KEY,
  CATALOG_LOCK,
  CORRUPT_CATALOG_PREFIX,
  readWorkspaceCatalog,
  recoverCatalog,
  removeFromWorkspaceList,
  updateWorkspaceCatalog,
} from './workspace-catalog';

const LISTED = JSON.stringify({
  version: 1,
  active: 'w2',
  workspaces: {
    w1: { name: 'Home', vault: { syncIntent: 'off' }, initialization: { state: 'ready' } },
    w2: { name: 'Team', vault: { remote: { id: 'v1', incarnation: 'i1' }, memberAccountId: 'ada', syncIntent: 'on' } },
    bad: { name: 42 },
  },
  entryDraft: { accountId: null, databaseId: 'w1', mode: 'local' },
  flatResetNoticeAcknowledged: true,
  laterField: { kept: true },
});

// The copy's table as the host would keep it: one document, replaced.
class RecordingCopy implements CatalogCopyStore {
  document: string | null = null;
  writes: string[] = [];
  failWrites = false;
  release: (() => void) | null = null;
  hold = false;
  async read() {
    return this.document;
  }
  async write(document: string) {
    this.writes.push(document);
    if (this.hold) await new Promise<void>((resolve) => (this.release = resolve));
    if (this.failWrites) throw new Error('disk full');
    this.document = document;
  }
}

const EMPTY = JSON.stringify({ version: 1, active: null, workspaces: {} });
// Text under the catalog key that is no list at all.
const GARBLED: [string, string][] = [
  ['truncated JSON', LISTED.slice(0, 60)],
  ['not an object', '[1, 2]'],
  ['no workspaces member', JSON.stringify({ version: 1, active: null })],
];

let storage: MemoryStorage;
const setAside = () =>
  Array.from({ length: storage.length }, (_, index) => storage.key(index)!)
    .filter((key) => key.startsWith(CORRUPT_CATALOG_PREFIX))
    .map((key) => storage.getItem(key));
const ids = (text: string | null) => Object.keys(JSON.parse(text!).workspaces).sort();
const withLocal = (id: string) => (catalog: ReturnType<typeof readWorkspaceCatalog>) => ({
  ...catalog,
  active: id,
  workspaces: { ...catalog.workspaces, [id]: { name: id, vault: { syncIntent: 'off' as const } } },
});
let locks: FakeWebLocks;
let uninstall: () => void;
beforeEach(() => {
  storage = new MemoryStorage();
  vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => storage);
  locks = new FakeWebLocks();
  uninstall = installWebLocks(locks);
  resetCatalogCopyForTests();
});
afterEach(() => {
  uninstall();
  vi.restoreAllMocks();
});

describe('reconcileCatalogCopy', () => {
  it('restores a missing catalog exactly as the copy holds it, once, and says so until told', async () => {
    const copy = new RecordingCopy();
    copy.document = LISTED;
    expect(await reconcileCatalogCopy(copy)).toBe(true);
    expect(storage.getItem(CATALOG_KEY)).toBe(LISTED);
    expect(storage.getItem(LAST_USER_FLAG)).toBe('ada');
    expect(readWorkspaceCatalog()).toMatchObject({ active: 'w2', entryDraft: { databaseId: 'w1' }, damagedWorkspaces: { bad: { name: 42 } } });
    expect(catalogRestoredUntold()).toBe(true);
    markCatalogRestoreTold();
    expect(catalogRestoredUntold()).toBe(false);
    // The restored list is the copy again: nothing changed.
    await catalogCopySettled();
    expect(copy.document).toBe(LISTED);
  });

  it.each(GARBLED)('restores a catalog stored as %s from the copy, setting the text aside, and never copies that text', async (_case, text) => {
    storage.setItem(CATALOG_KEY, text);
    const copy = new RecordingCopy();
    copy.document = LISTED;
    expect(await reconcileCatalogCopy(copy)).toBe(true);
    expect(storage.getItem(CATALOG_KEY)).toBe(LISTED);
    expect(setAside()).toEqual([text]);
    expect(catalogRestoredUntold()).toBe(true);
    // The next start finds the list and the copy as they were.
    resetCatalogCopyForTests();
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    await catalogCopySettled();
    expect(copy.document).toBe(LISTED);
    expect(copy.writes.every((written) => written === LISTED)).toBe(true);
  });

  it('without a copy leaves a catalog that is no list as it is, copies none of it, and the first update sets it aside', async () => {
    storage.setItem(CATALOG_KEY, GARBLED[0]![1]);
    const copy = new RecordingCopy();
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    expect(storage.getItem(CATALOG_KEY)).toBe(GARBLED[0]![1]);
    expect(catalogRestoredUntold()).toBe(false);
    await catalogCopySettled();
    expect(copy.writes).toEqual([]);
    await updateWorkspaceCatalog(withLocal('w9'));
    expect(setAside()).toEqual([GARBLED[0]![1]]);
    await catalogCopySettled();
    expect(ids(copy.document)).toEqual(['w9']);
  });

  it.each([
    ['damaged entries', JSON.stringify({ version: 1, active: null, workspaces: { bad: { name: 42 } } })],
    ['a catalog that lists nothing', EMPTY],
  ])('never reads the copy over a list with %s, and an empty list never replaces it', async (_case, text) => {
    storage.setItem(CATALOG_KEY, text);
    const copy = new RecordingCopy();
    copy.document = LISTED;
    const read = vi.spyOn(copy, 'read');
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    expect(read).not.toHaveBeenCalled();
    expect(storage.getItem(CATALOG_KEY)).toBe(text);
    await catalogCopySettled();
    expect(copy.document).toBe(JSON.parse(text).workspaces.bad ? text : LISTED);
  });

  it.each([
    ['no copy', null],
    ['a copy that lists nothing', JSON.stringify({ version: 1, active: null, workspaces: {} })],
    ['a copy that is not a catalog', '[1, 2]'],
  ])('restores nothing from %s', async (_case, document) => {
    const copy = new RecordingCopy();
    copy.document = document;
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    expect(storage.getItem(CATALOG_KEY)).toBeNull();
    expect(catalogRestoredUntold()).toBe(false);
  });

  it('starts all the same when the copy cannot be read', async () => {
    const copy = new RecordingCopy();
    copy.read = async () => Promise.reject(new Error('unable to open database file'));
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    await updateWorkspaceCatalog(withLocal('w1'));
    await catalogCopySettled();
    expect(copy.writes).toHaveLength(1);
  });
});

describe('a list lost while the app runs', () => {
  it.each<[string, () => void]>([
    ['removed', () => storage.removeItem(CATALOG_KEY)],
    ['garbled', () => storage.setItem(CATALOG_KEY, GARBLED[0]![1])],
  ])('comes back at the next update when %s, under the lock, and the update applies to it', async (_case, lose) => {
    const copy = new RecordingCopy();
    copy.document = LISTED;
    storage.setItem(CATALOG_KEY, LISTED);
    await reconcileCatalogCopy(copy);
    lose();
    const read = copy.read.bind(copy);
    const heldAtRead: boolean[] = [];
    copy.read = async () => (heldAtRead.push(locks.isHeld(CATALOG_LOCK)), read());
    const next = await updateWorkspaceCatalog(withLocal('w3'));
    expect(heldAtRead).toEqual([true]);
    expect(Object.keys(next.workspaces).sort()).toEqual(['w1', 'w2', 'w3']);
    expect(next).toMatchObject({
      active: 'w3',
      entryDraft: { databaseId: 'w1' },
      laterField: { kept: true },
      damagedWorkspaces: { bad: { name: 42 } },
    });
    expect(catalogRestoredUntold()).toBe(true);
    await catalogCopySettled();
    expect(ids(copy.document)).toEqual(['bad', 'w1', 'w2', 'w3']);
  });

  it('leaves the copy as it was when it cannot be read, and the update written from empty never empties it', async () => {
    const copy = new RecordingCopy();
    copy.document = LISTED;
    storage.setItem(CATALOG_KEY, LISTED);
    await reconcileCatalogCopy(copy);
    storage.removeItem(CATALOG_KEY);
    copy.read = async () => Promise.reject(new Error('database is locked'));
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, flatResetNoticeAcknowledged: true }));
    expect(readWorkspaceCatalog().workspaces).toEqual({});
    await catalogCopySettled();
    expect(copy.document).toBe(LISTED);
    expect(catalogRestoredUntold()).toBe(false);
  });

  it('a restore that local storage refuses changes nothing, however often it is tried', async () => {
    const copy = new RecordingCopy();
    copy.document = LISTED;
    const text = GARBLED[0]![1];
    storage.setItem(CATALOG_KEY, text);
    const setItem = storage.setItem.bind(storage);
    vi.spyOn(storage, 'setItem').mockImplementation((key, value) => {
      if (key === CATALOG_KEY) throw new DOMException('full', 'QuotaExceededError');
      setItem(key, value);
    });
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    await expect(recoverCatalog()).rejects.toThrow('The workspace list could not be restored because local storage refused it. Nothing was changed.');
    await expect(updateWorkspaceCatalog(withLocal('w3'))).rejects.toThrow('could not be restored');
    expect(storage.getItem(CATALOG_KEY)).toBe(text);
    expect(setAside()).toEqual([]);
    expect(catalogRestoredUntold()).toBe(false);
  });

  it('a removal of the last workspace empties the copy too', async () => {
    const copy = new RecordingCopy();
    await reconcileCatalogCopy(copy);
    await updateWorkspaceCatalog(withLocal('w1'));
    await updateWorkspaceCatalog(withLocal('w2'));
    await removeFromWorkspaceList('w1');
    await catalogCopySettled();
    expect(ids(copy.document)).toEqual(['w2']);
    await removeFromWorkspaceList('w2');
    await catalogCopySettled();
    expect(ids(copy.document)).toEqual([]);
    expect(copy.document).toBe(storage.getItem(CATALOG_KEY));
    // Nothing to bring back at the next start.
    resetCatalogCopyForTests();
    storage.removeItem(CATALOG_KEY);
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    expect(catalogRestoredUntold()).toBe(false);
  });
});

describe('the copy following the catalog', () => {
  it('takes every update, one write at a time and always the newest, and a failed write fails no update', async () => {
    const copy = new RecordingCopy();
    await reconcileCatalogCopy(copy);
    copy.hold = true;
    copy.failWrites = true;
    await updateWorkspaceCatalog(withLocal('a'));
    // Written while the first write is still out: only the newest follows it.
    await updateWorkspaceCatalog(withLocal('b'));
    await updateWorkspaceCatalog(withLocal('c'));
    expect(copy.writes).toHaveLength(1);
    copy.hold = false;
    copy.failWrites = false;
    copy.release!();
    await catalogCopySettled();
    expect(copy.writes.map((text) => JSON.parse(text).active)).toEqual(['a', 'c']);
    expect(copy.document).toBe(storage.getItem(CATALOG_KEY));
  });
});

describe('sqlCatalogCopyStore', () => {
  it('keeps one document in its own database, always as a bound argument', async () => {
    const calls: unknown[][] = [];
    const sql: GenericSql = {
      exec: async (...args) => void calls.push(['exec', ...args]),
      first: async (...args) => {
        calls.push(['first', ...args]);
        return { document: 'stored' };
      },
      transaction: async (...args) => void calls.push(['transaction', ...args]),
    };
    const store = sqlCatalogCopyStore(async () => sql);
    const document = `{"name": "'); DROP TABLE catalog_copy; --"}`;
    await store.write(document);
    expect(await store.read()).toBe('stored');
    const [write] = calls;
    expect(write![1]).toBe(CATALOG_COPY_DATABASE);
    const statements = write![2] as { sql: string; args?: unknown[] }[];
    expect(statements.some((statement) => statement.sql.includes(document))).toBe(false);
    expect(statements.at(-1)!.args![0]).toBe(document);
    expect(calls.slice(1).map((call) => call[0])).toEqual(['exec', 'first']);
  });
});
