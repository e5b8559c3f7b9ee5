import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LAST_USER_FLAG } from './session-flags';
import {
  activeWorkspaceRecord,
  CATALOG_KEY,
  CATALOG_LOCK,
  CatalogCorrupt,
  CatalogTooNew,
  CatalogUnavailable,
  CORRUPT_CATALOG_PREFIX,
  readWorkspaceCatalog,
  removeFromWorkspaceList,
  updateWorkspaceCatalog,
  type WorkspaceCatalog,
  type WorkspaceCatalogEntry,
} from './workspace-catalog';
import { MemoryStorage } from '../../testing/fakes/journal-environment';
import { FakeWebLocks, installWebLocks } from '../../testing/fakes/web-locks';
import { rejectionOf } from '../../testing/unit/rejection-of';

const EMPTY = { version: 1, active: null, workspaces: {} };
const LOCAL: WorkspaceCatalogEntry = { name: 'Home', vault: { syncIntent: 'off' } };
const BOUND: WorkspaceCatalogEntry = {
  name: 'Team',
  vault: { remote: { id: 'v1', incarnation: 'i1' }, memberAccountId: 'account-1', syncIntent: 'on' },
};

// The page's local storage, refusing what a test tells it to.
class TestStorage extends MemoryStorage {
  refuseReads = false;
  refuseWrite: (key: string) => boolean = () => false;
  override getItem(key: string) {
    if (this.refuseReads) throw new DOMException('denied', 'SecurityError');
    return super.getItem(key);
  }
  override setItem(key: string, value: string) {
    if (this.refuseWrite(key)) throw new DOMException('full', 'QuotaExceededError');
    super.setItem(key, value);
  }
  keys() {
    return Array.from({ length: this.length }, (_, index) => this.key(index)!);
  }
}

let storage: TestStorage;
const store = (value: unknown) => storage.setItem(CATALOG_KEY, typeof value === 'string' ? value : JSON.stringify(value));
const stored = () => storage.getItem(CATALOG_KEY);
const setAside = () => storage.keys().filter((key) => key.startsWith(CORRUPT_CATALOG_PREFIX));
const withWorkspace =
  (id: string, entry: WorkspaceCatalogEntry, active = true) =>
  (catalog: WorkspaceCatalog): WorkspaceCatalog => ({
    ...catalog,
    active: active ? id : catalog.active,
    workspaces: { ...catalog.workspaces, [id]: entry },
  });

let locks: FakeWebLocks;
let uninstall: () => void;
beforeEach(() => {
  storage = new TestStorage();
  vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => storage);
  locks = new FakeWebLocks();
  uninstall = installWebLocks(locks);
});
afterEach(() => {
  uninstall();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('readWorkspaceCatalog', () => {
  it.each<[string, () => void, unknown]>([
    ['no key: the empty catalog', () => {}, EMPTY],
    ['a catalog of a newer version: read as it is', () => store({ ...EMPTY, version: 2, future: [1] }), { ...EMPTY, version: 2, future: [1] }],
    ['text that is no JSON', () => store('{"version":1,'), CatalogCorrupt],
    ['no version', () => store({ active: null, workspaces: {} }), CatalogCorrupt],
    ['workspaces not an object', () => store({ ...EMPTY, workspaces: [] }), CatalogCorrupt],
    ['no local storage', () => vi.spyOn(window, 'localStorage', 'get').mockReturnValue(undefined as unknown as Storage), CatalogUnavailable],
    ['local storage that throws', () => (storage.refuseReads = true), CatalogUnavailable],
  ])('%s', (_case, arrange, expected) => {
    arrange();
    if (typeof expected === 'function') expect(() => readWorkspaceCatalog()).toThrow(expected as typeof CatalogCorrupt);
    else expect(readWorkspaceCatalog()).toEqual(expected);
  });
});

describe('a catalog read entry by entry', () => {
  const NUMBER_NAME = { name: 42, vault: { syncIntent: 'off' } };
  it.each<[string, unknown]>([
    ['a name that is a number', NUMBER_NAME],
    ['a remote without its account', { vault: { remote: { id: 'v', incarnation: 'i' } } }],
    ['an unknown sync intent', { vault: { syncIntent: 'maybe' } }],
    ['not an object', 'text'],
    ['null', null],
  ])('lists every valid entry beside %s, which is kept apart as it was stored', (_case, bad) => {
    store({ ...EMPTY, active: 'w1', workspaces: { w1: LOCAL, bad, w2: BOUND } });
    const catalog = readWorkspaceCatalog();
    expect(catalog.workspaces).toEqual({ w1: LOCAL, w2: BOUND });
    expect(catalog.damagedWorkspaces).toEqual({ bad });
  });

  it('writes a damaged entry back as it was, sets it aside alone once, and never hands it to an updater', async () => {
    store({ ...EMPTY, workspaces: { w1: LOCAL, bad: NUMBER_NAME } });
    const seen: string[][] = [];
    const look = (catalog: WorkspaceCatalog) => {
      seen.push(Object.keys(catalog.workspaces));
      return withWorkspace('w2', LOCAL)(catalog);
    };
    await updateWorkspaceCatalog(look);
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: 'w1' }));
    expect(seen).toEqual([['w1']]);
    expect((JSON.parse(stored()!) as WorkspaceCatalog).workspaces).toEqual({ bad: NUMBER_NAME, w1: LOCAL, w2: LOCAL });
    expect(setAside().map((key) => JSON.parse(storage.getItem(key)!))).toEqual([{ ...EMPTY, workspaces: { bad: NUMBER_NAME } }]);
    expect(readWorkspaceCatalog().damagedWorkspaces).toEqual({ bad: NUMBER_NAME });
  });

  it('lets a damaged entry and one without its copy leave the list for good, keeping the damaged one set aside', async () => {
    store({ ...EMPTY, active: 'lost', workspaces: { w1: LOCAL, bad: NUMBER_NAME, lost: { name: 'Lost' } } });
    await removeFromWorkspaceList('bad');
    await removeFromWorkspaceList('lost');
    await updateWorkspaceCatalog((catalog) => catalog);
    expect(JSON.parse(stored()!)).toMatchObject({ active: null, workspaces: { w1: LOCAL } });
    expect(Object.keys((JSON.parse(stored()!) as WorkspaceCatalog).workspaces)).toEqual(['w1']);
    expect(readWorkspaceCatalog().damagedWorkspaces).toBeUndefined();
    expect(setAside().map((key) => JSON.parse(storage.getItem(key)!).workspaces)).toEqual([{ bad: NUMBER_NAME }]);
  });

  it('carries the valid entries of a set-aside copy back into the list once, so a later removal holds', async () => {
    store('{"version":1, damaged');
    await updateWorkspaceCatalog(withWorkspace('w1', LOCAL));
    // An earlier build buried a whole list this way: its entries come back.
    storage.setItem(`${CORRUPT_CATALOG_PREFIX}2026-01-01T00:00:00.000Z`, JSON.stringify({ ...EMPTY, workspaces: { old: BOUND, w1: BOUND, bad: 7 } }));
    expect(readWorkspaceCatalog().workspaces).toEqual({ w1: LOCAL, old: BOUND });

    const next = await updateWorkspaceCatalog((catalog) => catalog);
    expect(next.workspaces).toEqual({ w1: LOCAL, old: BOUND });
    expect(Object.values(next.restoredCopies!)).toEqual([1, 0]);
    await updateWorkspaceCatalog((catalog) => {
      const { old: _removed, ...workspaces } = catalog.workspaces;
      return { ...catalog, workspaces };
    });
    expect(readWorkspaceCatalog().workspaces).toEqual({ w1: LOCAL });
  });
});

describe('updateWorkspaceCatalog', () => {
  it('lands fifty concurrent updates, each reading inside the exclusive lock', async () => {
    const updates = Array.from({ length: 50 }, (_, n) => updateWorkspaceCatalog(withWorkspace(`w${n}`, LOCAL, false)));
    await Promise.all(updates);
    expect(Object.keys(readWorkspaceCatalog().workspaces).length).toBe(50);
    expect(locks.requests.length).toBe(50);
    expect(locks.requests.every((request) => request.name === CATALOG_LOCK && request.options.mode === 'exclusive')).toBe(true);
  });

  it('waits while another window holds the lock', async () => {
    const release = await locks.hold(CATALOG_LOCK);
    const update = updateWorkspaceCatalog(withWorkspace('w1', LOCAL));
    await new Promise((resolve) => setTimeout(resolve, 5));
    expect(stored()).toBeNull();
    store({ ...EMPTY, workspaces: { w0: LOCAL } });
    release();
    expect(Object.keys((await update).workspaces)).toEqual(['w0', 'w1']);
  });

  it.each<[string, WorkspaceCatalogEntry | null, boolean, string | null]>([
    ['no active workspace', null, false, null],
    ['a bound active workspace', BOUND, false, 'account-1'],
    ['a local active workspace', LOCAL, false, null],
    ['storage refusing the flag', BOUND, true, 'earlier'],
  ])('with %s sets the last-user flag to its account or removes it', async (_case, entry, refuseFlag, flag) => {
    storage.setItem(LAST_USER_FLAG, 'earlier');
    if (refuseFlag) storage.refuseWrite = (key) => key === LAST_USER_FLAG;
    const next = await updateWorkspaceCatalog(entry === null ? (catalog) => catalog : withWorkspace('w1', entry));
    expect(storage.getItem(LAST_USER_FLAG)).toBe(flag);
    // The flag is no reason to fail the update.
    expect(readWorkspaceCatalog()).toEqual(next);
  });

  it.each<[string, () => void, unknown, (catalog: WorkspaceCatalog) => WorkspaceCatalog]>([
    [
      'an updater that throws',
      () => {},
      new Error('no'),
      () => {
        throw new Error('no');
      },
    ],
    ['an updater answering no catalog', () => {}, CatalogCorrupt, () => ({ workspaces: {} }) as unknown as WorkspaceCatalog],
    ['an updater changing the version', () => {}, CatalogCorrupt, (catalog) => ({ ...catalog, version: 2 })],
    [
      'an asynchronous updater',
      () => {},
      TypeError,
      (async (catalog: WorkspaceCatalog) => catalog) as unknown as (catalog: WorkspaceCatalog) => WorkspaceCatalog,
    ],
    ['a catalog of a newer version', () => store({ ...EMPTY, version: 2 }), CatalogTooNew, (catalog) => catalog],
    ['a refused write', () => (storage.refuseWrite = () => true), CatalogUnavailable, withWorkspace('w2', BOUND)],
  ])('changes nothing for %s', async (_case, arrange, expected, updater) => {
    store({ ...EMPTY, active: 'w1', workspaces: { w1: LOCAL } });
    storage.setItem(LAST_USER_FLAG, 'earlier');
    arrange();
    const before = stored();
    const error = await rejectionOf(updateWorkspaceCatalog(updater));
    if (expected instanceof Error) expect(error).toEqual(expected);
    else expect(error).toBeInstanceOf(expected as typeof Error);
    expect(stored()).toBe(before);
    expect(storage.getItem(LAST_USER_FLAG)).toBe('earlier');
    expect(setAside()).toEqual([]);
  });

  it('sets a damaged catalog aside under a key of its own, then updates from empty', async () => {
    store('{"version":1, damaged');
    const seen: WorkspaceCatalog[] = [];
    const next = await updateWorkspaceCatalog((catalog) => {
      seen.push(catalog);
      return withWorkspace('w1', LOCAL)(catalog);
    });
    expect(seen).toEqual([EMPTY]);
    expect(next).toEqual({ ...EMPTY, active: 'w1', workspaces: { w1: LOCAL } });
    expect(setAside().map((key) => storage.getItem(key))).toEqual(['{"version":1, damaged']);
  });

  it('keeps a damaged catalog as it was when its copy cannot be written', async () => {
    store('{"version":1, damaged');
    storage.refuseWrite = (key) => key.startsWith(CORRUPT_CATALOG_PREFIX);
    expect(await rejectionOf(updateWorkspaceCatalog(withWorkspace('w1', LOCAL)))).toBeInstanceOf(CatalogUnavailable);
    expect(stored()).toBe('{"version":1, damaged');
  });

  it('without named locks runs the updates of this window one after the other', async () => {
    uninstall();
    await Promise.all(Array.from({ length: 10 }, (_, n) => updateWorkspaceCatalog(withWorkspace(`w${n}`, LOCAL, false))));
    expect(Object.keys(readWorkspaceCatalog().workspaces).length).toBe(10);
  });
});

describe('activeWorkspaceRecord', () => {
  it.each<[string, unknown, unknown]>([
    ['none active', EMPTY, null],
    ['an active id without entry', { ...EMPTY, active: 'gone' }, null],
    ['a bound workspace', { ...EMPTY, active: 'w1', workspaces: { w1: BOUND } }, { id: 'w1', bound: true, record: BOUND }],
    ['a local workspace', { ...EMPTY, active: 'w1', workspaces: { w1: LOCAL } }, { id: 'w1', bound: false, record: LOCAL }],
    [
      'an empty member account',
      { ...EMPTY, active: 'w1', workspaces: { w1: { vault: { memberAccountId: '' } } } },
      { id: 'w1', bound: false, record: { vault: { memberAccountId: '' } } },
    ],
    ['an id that is a member of every object', { ...EMPTY, active: 'constructor' }, null],
  ])('%s', (_case, catalog, expected) => {
    store(catalog);
    expect(activeWorkspaceRecord()).toEqual(expected);
  });

  it('throws when the catalog cannot be read', () => {
    store('not json');
    expect(() => activeWorkspaceRecord()).toThrow(CatalogCorrupt);
  });
});
