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
import { CATALOG_KEY, readWorkspaceCatalog, updateWorkspaceCatalog } from './workspace-catalog';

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

let storage: MemoryStorage;
let uninstall: () => void;
beforeEach(() => {
  storage = new MemoryStorage();
  vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => storage);
  uninstall = installWebLocks(new FakeWebLocks());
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

  it.each([
    ['a damaged catalog', '{"version": 1, "workspa'],
    ['a catalog that lists nothing', JSON.stringify({ version: 1, active: null, workspaces: {} })],
  ])('never reads the copy over %s', async (_case, text) => {
    storage.setItem(CATALOG_KEY, text);
    const copy = new RecordingCopy();
    copy.document = LISTED;
    const read = vi.spyOn(copy, 'read');
    expect(await reconcileCatalogCopy(copy)).toBe(false);
    expect(read).not.toHaveBeenCalled();
    expect(storage.getItem(CATALOG_KEY)).toBe(text);
    await catalogCopySettled();
    // The copy takes the catalog as it is stored at start-up.
    expect(copy.writes).toEqual([text]);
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
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, flatResetNoticeAcknowledged: true }));
    await catalogCopySettled();
    expect(copy.writes).toHaveLength(1);
  });
});

describe('the copy following the catalog', () => {
  it('takes every update, one write at a time and always the newest, and a failed write fails no update', async () => {
    const copy = new RecordingCopy();
    await reconcileCatalogCopy(copy);
    copy.hold = true;
    copy.failWrites = true;
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: 'a' }));
    // Written while the first write is still out: only the newest follows it.
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: 'b' }));
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: 'c' }));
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
