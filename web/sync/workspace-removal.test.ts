import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceBackend } from '../store/backend/workspace-backend';
import { putWrite } from '../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../store/flat-workspace-store';
import { draftCheckpointLockName } from '../store/lifecycle/draft-checkpoint-lock';
import { setupDraftsDatabaseName } from '../store/lifecycle/setup-drafts';
import { LAST_USER_FLAG } from './catalog/session-flags';
import { readWorkspaceCatalog, updateWorkspaceCatalog, type WorkspaceCatalogEntry } from './catalog/workspace-catalog';
import { removeWorkspaceCopy } from './workspace-removal';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import { FakeWebLocks, installWebLocks } from '../testing/fakes/web-locks';
import { rejectionOf } from '../testing/unit/rejection-of';

const JOURNAL_KEY = 'kest.flat-v1.journal.w1.session-1.1';
const BOUND: WorkspaceCatalogEntry = {
  name: 'Team',
  vault: { remote: { id: 'v1', incarnation: 'i1' }, memberAccountId: 'account-1', syncIntent: 'on' },
};

let database: MemoryWorkspaceDatabase;
let log: string[];
/** Steps the removal took on the database while the draft-checkpoint lock was not held. */
let unlocked: string[];
const note = (step: string) => {
  log.push(step);
  if (!locks.isHeld(draftCheckpointLockName('w1'))) unlocked.push(step);
};
let locks: FakeWebLocks;
let uninstall: () => void;

// Backends on one memory database that note what the removal does to it, and what the catalog said at the time.
function backend(workspaceId: string): Promise<WorkspaceBackend> {
  const inner = createMemoryWorkspaceBackend(workspaceId, database);
  const entry = () => readWorkspaceCatalog().workspaces[workspaceId];
  return Promise.resolve({
    read: (buckets) => {
      note(`read ${buckets.join(',')}`);
      return inner.read(buckets);
    },
    readKeys: (bucket, keys) => inner.readKeys(bucket, keys),
    readEntries: (buckets, keys) => inner.readEntries(buckets, keys),
    commit: (change) => {
      const meta = change.writes.find((write) => write.bucket === 'meta')?.value as { removalToken?: string | null } | undefined;
      note(meta?.removalToken != null ? 'commit removal mark' : 'commit');
      return inner.commit(change);
    },
    close: async () => void note('close'),
    destroy: async () => {
      note(`destroy (entry marked: ${entry()?.deletion != null}, active: ${readWorkspaceCatalog().active})`);
      await inner.destroy();
    },
  });
}

const exists = async () => (await createMemoryWorkspaceBackend('w1', database).read(['meta'])).buckets.meta!.length > 0;

function openDrafts(deaf: boolean): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(setupDraftsDatabaseName('w1'), 1);
    request.onsuccess = () => {
      if (!deaf) request.result.close();
      resolve(request.result);
    };
    request.onerror = () => reject(request.error);
  });
}

async function catalogWith(entry: WorkspaceCatalogEntry) {
  await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: 'w1', workspaces: { w1: entry, w2: { name: 'Other', vault: {} } } }));
}

beforeEach(async () => {
  globalThis.indexedDB = new IDBFactory();
  localStorage.clear();
  database = new MemoryWorkspaceDatabase();
  log = [];
  unlocked = [];
  locks = new FakeWebLocks();
  uninstall = installWebLocks(locks);
});
afterEach(() => uninstall());

describe('removeWorkspaceCopy', () => {
  it('marks the store, then the entry, deletes the data and drops the entry, all under the draft-checkpoint lock', async () => {
    await catalogWith(BOUND);
    await createMemoryWorkspaceBackend('w1', database).commit({ expectedCounter: 0, writes: [putWrite('records', 'actions/a1', { id: 'a1' })] });
    await openDrafts(false);
    localStorage.setItem(JOURNAL_KEY, '{}');
    expect(localStorage.getItem(LAST_USER_FLAG)).toBe('account-1');

    await removeWorkspaceCopy('w1', { backend });

    expect(log).toEqual([
      'read meta',
      'read meta',
      'commit',
      'read meta',
      'commit removal mark',
      'close',
      'destroy (entry marked: true, active: null)',
      'close',
    ]);
    expect(unlocked).toEqual([]);
    expect(readWorkspaceCatalog()).toEqual({ version: 1, active: null, workspaces: { w2: { name: 'Other', vault: {} } } });
    expect(localStorage.getItem(LAST_USER_FLAG)).toBeNull();
    expect([await exists(), await indexedDB.databases(), localStorage.getItem(JOURNAL_KEY)]).toEqual([false, [], null]);
  });

  it('keeps the marked entry when the deletion is blocked, and a retry skips the opening', async () => {
    await catalogWith({ name: 'Home', vault: { syncIntent: 'off' } });
    const deaf = await openDrafts(true);
    localStorage.setItem(JOURNAL_KEY, '{}');
    const onBlocked = vi.fn();
    expect(await rejectionOf(removeWorkspaceCopy('w1', { backend, onBlocked }))).toMatchObject({ reason: 'workspace_removal_blocked' });
    expect(onBlocked).toHaveBeenCalledTimes(1);
    expect(readWorkspaceCatalog().workspaces.w1).toMatchObject({ deletion: { requestedAt: expect.any(String) } });
    expect([await exists(), localStorage.getItem(JOURNAL_KEY)]).toEqual([false, '{}']);

    deaf.close();
    log.length = 0;
    await removeWorkspaceCopy('w1', { backend });
    // No opening: it would have made a new database only to mark it.
    expect(log).toEqual(['destroy (entry marked: true, active: null)', 'close']);
    expect(readWorkspaceCatalog().workspaces.w1).toBeUndefined();
    expect([await exists(), localStorage.getItem(JOURNAL_KEY)]).toEqual([false, null]);
  });

  it('removes a copy that lost its meta record, which no store can write to', async () => {
    await catalogWith({ ...BOUND, initialization: { state: 'ready' } });
    await removeWorkspaceCopy('w1', { backend });
    expect(log).toEqual([
      'read meta',
      'read meta,jobs,outbox,replay,drafts,records,staging,outcomes,rejected,revisions,references',
      'close',
      'destroy (entry marked: true, active: null)',
      'close',
    ]);
    expect(readWorkspaceCatalog().workspaces.w1).toBeUndefined();
  });

  it('marks and removes a copy whose stored binding is another vault than the catalog names', async () => {
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize({
      binding: { id: 'v0', incarnation: 'i0', accountId: 'account-1' },
      initialized: false,
    });
    await catalogWith(BOUND);
    await removeWorkspaceCopy('w1', { backend });
    expect(log.filter((step) => step.startsWith('commit') || step.startsWith('destroy'))).toEqual([
      'commit removal mark',
      'destroy (entry marked: true, active: null)',
    ]);
    expect(unlocked).toEqual([]);
    expect(readWorkspaceCatalog().workspaces.w1).toBeUndefined();
    expect(await exists()).toBe(false);
  });

  it('removes a copy whose database SQLite cannot read (the host answers its plain text)', async () => {
    await catalogWith({ ...BOUND, initialization: { state: 'ready' } });
    const damaged = async (workspaceId: string) => ({
      ...(await backend(workspaceId)),
      read: () => Promise.reject('file is not a database'),
    });
    await removeWorkspaceCopy('w1', { backend: damaged });
    expect(log).toContain('destroy (entry marked: true, active: null)');
    expect(readWorkspaceCatalog().workspaces.w1).toBeUndefined();
  });

  it.each([
    [
      'another window holds the draft-checkpoint lock',
      'Close capture in the other windows before taking a recovery snapshot. All drafts have been kept.',
    ],
    ['the workspace is not in the catalog', 'workspace_not_found'],
  ])('changes nothing when %s', async (which, message) => {
    await catalogWith(BOUND);
    const before = readWorkspaceCatalog();
    const release = which.startsWith('another') ? await locks.hold(draftCheckpointLockName('w1')) : () => {};
    const error = await rejectionOf(removeWorkspaceCopy(which.startsWith('another') ? 'w1' : 'w9', { backend }));
    release();
    expect((error as Error).message).toBe(message);
    expect(log).toEqual([]);
    expect(readWorkspaceCatalog()).toEqual(before);
  });
});
