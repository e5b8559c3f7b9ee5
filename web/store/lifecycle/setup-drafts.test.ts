import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deleteIndexedDatabase } from '../../engine/indexed-database';
import { draftCheckpointLockName } from './draft-checkpoint-lock';
import { openSetupDrafts, setupDraftsDatabaseName, type SetupDrafts } from './setup-drafts';
import { FakeWebLocks, installWebLocks } from '../../testing/fakes/web-locks';

const draft = (screen: string, text: string) => ({ screen, fields: { goal: text }, selection: null, minutes: 5, star: false, updatedAt: 't' });

let locks: FakeWebLocks;
let uninstall: () => void;
const open: SetupDrafts[] = [];

async function drafts(workspaceId = 'ws'): Promise<SetupDrafts> {
  const container = await openSetupDrafts(workspaceId);
  if (container === null) throw new Error('the drafts did not open');
  open.push(container);
  return container;
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  locks = new FakeWebLocks();
  uninstall = installWebLocks(locks);
});
afterEach(async () => {
  for (const container of open.splice(0)) await container.close();
  uninstall();
  vi.unstubAllGlobals();
});

describe('openSetupDrafts', () => {
  it('reads null for a screen never written, keeps records as given and across openings', async () => {
    const first = await drafts();
    expect(await first.read('goals')).toBeNull();
    await first.write(draft('goals', 'run a marathon'));
    await first.close();
    const again = await drafts();
    expect(await again.read('goals')).toEqual(draft('goals', 'run a marathon'));
    expect((await indexedDB.databases()).map((info) => info.name)).toEqual([setupDraftsDatabaseName('ws')]);
  });

  it('drops a write while another window holds the lock, and the earlier record stays', async () => {
    const container = await drafts();
    await container.write(draft('goals', 'earlier'));
    const release = await locks.hold(draftCheckpointLockName('ws'));
    await container.write(draft('goals', 'later'));
    release();
    expect(await container.read('goals')).toEqual(draft('goals', 'earlier'));
  });

  it('chains its own writes, so none is dropped behind the one before it, and close waits for them', async () => {
    const container = await drafts();
    // Written at once, as a debounced edit and the write on leaving the screen are.
    void container.write(draft('goals', 'one'));
    void container.write(draft('habits', 'two'));
    void container.write(draft('goals', 'three'));
    await container.close();
    const again = await drafts();
    expect([await again.read('goals'), await again.read('habits')]).toEqual([draft('goals', 'three'), draft('habits', 'two')]);
    expect(locks.requests.every((request) => request.options.ifAvailable === true)).toBe(true);
  });

  it('without named locks still lands every write, in order', async () => {
    uninstall();
    const container = await drafts();
    void container.write(draft('goals', 'one'));
    void container.write(draft('goals', 'two'));
    await container.write(draft('habits', 'three'));
    expect([await container.read('goals'), await container.read('habits')]).toEqual([draft('goals', 'two'), draft('habits', 'three')]);
  });

  it('closes when a deletion of its database asks, then reads null and drops writes', async () => {
    const container = await drafts();
    await container.write(draft('goals', 'kept until removal'));
    const onBlocked = vi.fn();
    await deleteIndexedDatabase(setupDraftsDatabaseName('ws'), onBlocked);
    expect(onBlocked).not.toHaveBeenCalled();
    expect(await container.read('goals')).toBeNull();
    await container.write(draft('goals', 'after removal'));
    expect(await indexedDB.databases()).toEqual([]);
  });

  it('answers null when the database cannot be opened, and a failed read is null', async () => {
    vi.stubGlobal('indexedDB', {
      open: () => {
        throw new DOMException('denied', 'SecurityError');
      },
    });
    expect(await openSetupDrafts('ws')).toBeNull();
    vi.unstubAllGlobals();
    globalThis.indexedDB = new IDBFactory();
    const container = await drafts();
    expect(await container.read(undefined as unknown as string)).toBeNull();
  });
});
