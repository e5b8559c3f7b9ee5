import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deleteIndexedDatabase, INDEXED_DATABASE_DELETE_TIMEOUT_MS } from './indexed-database';
import { WorkspaceError } from './workspace-error';
import { rejectionOf } from '../testing/unit/rejection-of';

const BLOCKED = new WorkspaceError('workspace_removal_blocked', 'Close other windows using this workspace and retry removal.');

function open(name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(name, 1);
    request.onupgradeneeded = () => request.result.createObjectStore('s');
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

const names = async () => (await indexedDB.databases()).map((info) => info.name);

// A deletion request that reports nothing until the test says so.
function silentFactory() {
  const request = {} as IDBOpenDBRequest & { error: DOMException | null };
  request.error = null;
  return { request, factory: { deleteDatabase: () => request } as unknown as IDBFactory };
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('deleteIndexedDatabase', () => {
  it('deletes a database once its connections close, and resolves for one that never existed', async () => {
    const connection = await open('kest_db');
    connection.onversionchange = () => connection.close();
    await deleteIndexedDatabase('kest_db');
    await deleteIndexedDatabase('never_made');
    expect(await names()).toEqual([]);
  });

  it.each([
    ['an open connection that does not close', false],
    ['a deletion not finished in time', true],
  ])('fails "workspace_removal_blocked" for %s', async (_case, timedOut) => {
    const onBlocked = vi.fn();
    const silent = silentFactory();
    if (timedOut) vi.useFakeTimers();
    else await open('kest_db');
    const deletion = rejectionOf(deleteIndexedDatabase('kest_db', onBlocked, timedOut ? silent.factory : undefined));
    if (timedOut) {
      await vi.advanceTimersByTimeAsync(INDEXED_DATABASE_DELETE_TIMEOUT_MS - 1);
      expect(onBlocked).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
    }
    const error = await deletion;
    expect(error).toEqual(BLOCKED);
    expect(error).toMatchObject({ reason: 'workspace_removal_blocked', detail: BLOCKED.detail });
    expect(onBlocked).toHaveBeenCalledTimes(timedOut ? 0 : 1);
  });

  it('settles once: what the request reports after the first answer changes nothing', async () => {
    vi.useFakeTimers();
    const { request, factory } = silentFactory();
    const onBlocked = vi.fn();
    const deletion = rejectionOf(deleteIndexedDatabase('kest_db', onBlocked, factory));
    request.onerror!(new Event('error'));
    request.onblocked!(new Event('blocked') as IDBVersionChangeEvent);
    request.onsuccess!(new Event('success'));
    await vi.advanceTimersByTimeAsync(INDEXED_DATABASE_DELETE_TIMEOUT_MS);
    expect(await deletion).toEqual(new WorkspaceError('workspace_removal_failed'));
    expect(onBlocked).not.toHaveBeenCalled();
  });

  it('fails with the platform\'s error, or "workspace_removal_failed" without one or without indexed databases', async () => {
    const { request, factory } = silentFactory();
    const platform = new DOMException('disk went away', 'UnknownError');
    const failed = rejectionOf(deleteIndexedDatabase('kest_db', undefined, factory));
    request.error = platform;
    request.onerror!(new Event('error'));
    expect(await failed).toBe(platform);
    const broken = {
      deleteDatabase: () => {
        throw new DOMException('denied', 'SecurityError');
      },
    } as unknown as IDBFactory;
    expect(await rejectionOf(deleteIndexedDatabase('kest_db', undefined, broken))).toEqual(new WorkspaceError('workspace_removal_failed'));
  });
});
