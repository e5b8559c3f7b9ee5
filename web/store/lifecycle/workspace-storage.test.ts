import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { captureDatabaseName } from '../../engine/capture-storage';
import { WorkspaceError } from '../../engine/workspace-error';
import { putWrite, type WorkspaceBackend, type WorkspaceBucket } from '../backend/workspace-backend';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { flatStoreOf } from '../projection/flat-engine-storage';
import { storedMeta } from '../workspace-meta';
import { setupDraftsDatabaseName } from './setup-drafts';
import {
  deleteWorkspaceData,
  openExistingWorkspaceStorage,
  openWorkspaceStorage,
  readExistingWorkspaceMeta,
  type CatalogStorageEntry,
  type WorkspaceStorageEnvironment,
} from './workspace-storage';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { rejectionOf } from '../../testing/unit/rejection-of';

const REMOTE = { id: 'vault-1', incarnation: 'inc-1' };
const BINDING = { ...REMOTE, accountId: 'account-1' };
const LOCAL: CatalogStorageEntry = { vault: { syncIntent: 'on' } };
const DOWNLOADED: CatalogStorageEntry = { vault: { remote: REMOTE, memberAccountId: 'account-1', syncIntent: 'on' } };
const READY: CatalogStorageEntry = { ...DOWNLOADED, initialization: { state: 'ready' } };

// The memory database behind recording backends: what each opening read, and whether it was closed.
function workspaceFiles() {
  const database = new MemoryWorkspaceDatabase();
  const log: string[] = [];
  const backend = (workspaceId: string): WorkspaceBackend => {
    const inner = createMemoryWorkspaceBackend(workspaceId, database);
    return {
      read: (buckets: readonly WorkspaceBucket[]) => {
        log.push(`read ${buckets.length === 11 ? 'all' : buckets.join(',')}`);
        return inner.read(buckets);
      },
      readKeys: (bucket, keys) => inner.readKeys(bucket, keys),
      readEntries: (buckets, keys) => inner.readEntries(buckets, keys),
      commit: (change) => {
        log.push('commit');
        return inner.commit(change);
      },
      close: async () => {
        log.push('close');
      },
      destroy: async () => {
        log.push('destroy');
        await inner.destroy();
      },
    };
  };
  const environment = (entry: CatalogStorageEntry | undefined): WorkspaceStorageEnvironment => ({
    catalogEntry: () => entry,
    backend: async (workspaceId) => backend(workspaceId),
  });
  const meta = async () => {
    const read = await createMemoryWorkspaceBackend('w1', database).read(['meta']);
    return storedMeta(read)?.value as Record<string, unknown> | undefined;
  };
  return { database, log, backend, environment, meta };
}

describe('openWorkspaceStorage and openExistingWorkspaceStorage', () => {
  type Prepare = 'empty' | 'written once' | 'stored meta' | 'rows left';
  const cases: [string, CatalogStorageEntry | undefined, Prepare, boolean, typeof BINDING | undefined, string | Record<string, unknown>][] = [
    ['a new local workspace', LOCAL, 'empty', true, undefined, { mode: 'local', binding: null, intent: 'on', cursor: 0, initialized: true }],
    ["a downloaded vault's first opening", DOWNLOADED, 'empty', true, BINDING, { mode: 'bound', binding: BINDING, cursor: null, initialized: false }],
    [
      'a ready copy that lost its file, with the matching binding',
      READY,
      'empty',
      true,
      BINDING,
      { mode: 'bound', cursor: null, initialized: false },
    ],
    ['a ready copy that lost its file, without a binding', READY, 'empty', true, undefined, 'workspace_file_empty'],
    ['a ready copy that lost its file, another incarnation', READY, 'empty', true, { ...BINDING, incarnation: 'inc-2' }, 'workspace_file_empty'],
    ['a ready copy that lost its file, another account', READY, 'empty', true, { ...BINDING, accountId: 'account-2' }, 'workspace_file_empty'],
    ['a ready copy that lost its record, rows left', READY, 'rows left', true, BINDING, 'workspace_scope_metadata_missing'],
    ['a ready copy that lost its record, written before', READY, 'written once', true, undefined, 'workspace_cache_missing'],
    ['an existing copy without its record, written before', LOCAL, 'written once', false, undefined, 'workspace_cache_missing'],
    ['an existing copy without its record', LOCAL, 'empty', false, undefined, 'workspace_file_empty'],
    ['an existing copy with its record', LOCAL, 'stored meta', false, undefined, { mode: 'local' }],
    ['a stored record of another vault', DOWNLOADED, 'stored meta', true, undefined, 'wrong_workspace'],
    ['an entry without a local copy', { initialization: { state: 'ready' } }, 'empty', true, undefined, 'workspace_not_found'],
    ['no entry', undefined, 'empty', true, undefined, 'workspace_not_found'],
  ];

  it.each(cases)('%s', async (_case, entry, prepare, create, binding, expected) => {
    const files = workspaceFiles();
    if (prepare === 'stored meta') await new FlatWorkspaceStore(files.backend('w1')).initialize();
    if (prepare === 'written once') await createMemoryWorkspaceBackend('w1', files.database).commit({ expectedCounter: 0, writes: [] });
    if (prepare === 'rows left') {
      await createMemoryWorkspaceBackend('w1', files.database).commit({ expectedCounter: 0, writes: [putWrite('drafts', 'x', 1)] });
    }
    const before = await files.meta();
    files.log.length = 0;
    const environment = files.environment(entry);
    const opening = create ? openWorkspaceStorage('w1', binding, environment) : openExistingWorkspaceStorage('w1', environment);

    if (typeof expected === 'string') {
      expect(await rejectionOf(opening)).toEqual(new WorkspaceError(expected));
      // Closed when a backend was made, and no record written.
      expect(files.log.at(-1) ?? 'close').toBe('close');
      expect(files.log).not.toContain('commit');
      expect(await files.meta()).toEqual(before);
      return;
    }
    const storage = await opening;
    expect(flatStoreOf(storage)).toBeInstanceOf(FlatWorkspaceStore);
    expect(await files.meta()).toMatchObject(expected);
    expect(files.log).not.toContain('close');
    // The whole database is read only for a record that is missing where it should be.
    expect(files.log.includes('read all')).toBe(entry?.initialization?.state === 'ready');
    await storage.close();
    expect(files.log.at(-1)).toBe('close');
  });

  it('closes the backend and passes the original error on when creating the record fails', async () => {
    const files = workspaceFiles();
    const failure = 'database is locked';
    const environment = files.environment(LOCAL);
    const backend = files.backend('w1');
    backend.commit = async () => {
      files.log.push('commit');
      throw failure;
    };
    environment.backend = async () => backend;
    backend.close = async () => {
      files.log.push('close');
      throw new Error('close failed too');
    };
    expect(await rejectionOf(openWorkspaceStorage('w1', undefined, environment))).toBe(failure);
    expect(files.log).toEqual(['read meta', 'read meta', 'commit', 'close']);
  });
});

describe("the look at a ready copy's file", () => {
  // A backend that answers the given file state and counts the looks.
  function looking(state: 'missing' | 'empty' | 'present') {
    const files = workspaceFiles();
    let looks = 0;
    const factory = async (workspaceId: string) =>
      Object.assign(files.backend(workspaceId), {
        fileState: async () => {
          looks++;
          return state;
        },
      });
    const environment = (entry: CatalogStorageEntry) => ({ catalogEntry: () => entry, backend: factory });
    return { files, environment, looks: () => looks };
  }

  it.each([
    ['missing', READY, undefined, 'workspace_file_missing'],
    ['empty', READY, undefined, 'workspace_file_empty'],
    ['missing', { vault: {}, initialization: { state: 'ready' } }, undefined, 'workspace_file_missing'],
    // A download of the very vault the catalog names makes the file anew.
    ['missing', READY, BINDING, null],
    ['missing', READY, { ...BINDING, incarnation: 'inc-2' }, 'workspace_file_missing'],
  ] as const)('a file found %s (%j, binding %j): %s', async (state, entry, binding, reason) => {
    const { files, environment } = looking(state);
    const opening = openWorkspaceStorage('w1', binding, environment(entry));
    if (reason === null) {
      await (await opening).close();
      return;
    }
    expect(await rejectionOf(opening)).toEqual(new WorkspaceError(reason));
    // Nothing read or written through the backend: a read would make the file.
    expect(files.log).toEqual(['close']);
  });

  it('is not made for a copy not complete yet, and once a page for a file in place', async () => {
    const fresh = looking('missing');
    await (await openWorkspaceStorage('w1', BINDING, fresh.environment(DOWNLOADED))).close();
    expect(fresh.looks()).toBe(0);

    const kept = looking('present');
    await new FlatWorkspaceStore(kept.files.backend('w1')).initialize({ binding: BINDING, initialized: true });
    const environment = kept.environment(READY);
    await (await openWorkspaceStorage('w1', undefined, environment)).close();
    await (await openExistingWorkspaceStorage('w1', environment)).close();
    expect(kept.looks()).toBe(1);
  });
});

describe('readExistingWorkspaceMeta', () => {
  it.each<[string, CatalogStorageEntry | undefined, 'empty' | 'local' | 'bound' | 'damaged']>([
    ['a local copy', LOCAL, 'local'],
    ['a bound copy of the vault the entry names', DOWNLOADED, 'bound'],
    ['a record of another vault than the entry names', { vault: { ...DOWNLOADED.vault, remote: { ...REMOTE, incarnation: 'inc-2' } } }, 'bound'],
    ['a copy without its record', READY, 'empty'],
    ['a damaged record', LOCAL, 'damaged'],
    ['an entry without a local copy', { initialization: { state: 'ready' } }, 'local'],
  ])('answers what opening the existing copy and reading its record would, in one read of its record: %s', async (_case, entry, prepare) => {
    const files = workspaceFiles();
    if (prepare === 'local') await new FlatWorkspaceStore(files.backend('w1')).initialize();
    if (prepare === 'bound') await new FlatWorkspaceStore(files.backend('w1')).initialize({ binding: BINDING });
    if (prepare === 'damaged') await files.backend('w1').commit({ expectedCounter: 0, writes: [putWrite('meta', 'workspace', { format: 'flat-v2' })] });
    const settle = (promise: Promise<unknown>) =>
      promise.then(
        (meta) => ({ meta }),
        (error: unknown) => ({ error }),
      );
    const opened = await settle(
      openExistingWorkspaceStorage('w1', files.environment(entry)).then(async (storage) => {
        const meta = await flatStoreOf(storage).readMetadata();
        await storage.close();
        return meta;
      }),
    );
    files.log.length = 0;
    expect(await settle(readExistingWorkspaceMeta('w1', files.environment(entry)))).toEqual(opened);
    // A copy without its record is looked at whole, as the opening does, to say what it lost.
    const reads = prepare === 'empty' ? ['read meta', 'read all'] : ['read meta'];
    expect(files.log).toEqual(entry?.vault === undefined ? [] : [...reads, 'close']);
  });
});

describe('deleteWorkspaceData', () => {
  const JOURNAL_KEY = 'kest.flat-v1.journal.w1.session-1.1';
  const CAPTURE_KEY = 'kest.flat-v1.capture.w1.draft';
  const DESTROY_FAILURE = 'Permission denied (os error 13)';

  function makeDatabase(name: string, deaf = false): Promise<void> {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open(name, 1);
      request.onsuccess = () => {
        if (!deaf) request.result.close();
        resolve();
      };
      request.onerror = () => reject(request.error);
    });
  }

  const state = async (files: ReturnType<typeof workspaceFiles>) => ({
    database: (await files.meta()) !== undefined,
    indexed: (await indexedDB.databases()).map((info) => info.name).sort(),
    keys: [localStorage.getItem(CAPTURE_KEY) !== null ? 'capture' : null, localStorage.getItem(JOURNAL_KEY) !== null ? 'journal' : null].filter(
      Boolean,
    ),
  });

  beforeEach(() => {
    globalThis.indexedDB = new IDBFactory();
    localStorage.clear();
  });

  it.each([
    ['nothing fails', null, { database: false, indexed: [], keys: [] }],
    ['destroy fails', 'destroy', { database: true, indexed: ['kest_flat_v1_capture_w1', 'kest_flat_v1_drafts_w1'], keys: ['capture', 'journal'] }],
    [
      'the drafts deletion is blocked',
      'drafts',
      { database: false, indexed: ['kest_flat_v1_capture_w1', 'kest_flat_v1_drafts_w1'], keys: ['capture', 'journal'] },
    ],
    ['the capture deletion is blocked', 'capture', { database: false, indexed: ['kest_flat_v1_capture_w1'], keys: ['capture', 'journal'] }],
  ] as const)('removes database, drafts, capture storage and journal in order when %s', async (_case, failing, left) => {
    const files = workspaceFiles();
    await new FlatWorkspaceStore(files.backend('w1')).initialize();
    await makeDatabase(setupDraftsDatabaseName('w1'), failing === 'drafts');
    await makeDatabase(captureDatabaseName('w1'), failing === 'capture');
    localStorage.setItem(JOURNAL_KEY, '{}');
    localStorage.setItem(CAPTURE_KEY, '{}');
    files.log.length = 0;
    const backend = async (workspaceId: string) => {
      const made = files.backend(workspaceId);
      if (failing === 'destroy') made.destroy = async () => Promise.reject(DESTROY_FAILURE);
      return made;
    };
    const onBlocked = vi.fn();

    const deletion = deleteWorkspaceData('w1', { backend, onBlocked });
    if (failing === null) await deletion;
    else if (failing === 'destroy') expect(await rejectionOf(deletion)).toBe(DESTROY_FAILURE);
    else expect(await rejectionOf(deletion)).toMatchObject({ reason: 'workspace_removal_blocked' });

    expect(await state(files)).toEqual(left);
    expect(files.log).toContain('close');
    expect(onBlocked).toHaveBeenCalledTimes(failing === 'drafts' ? 1 : 0);
  });
});
