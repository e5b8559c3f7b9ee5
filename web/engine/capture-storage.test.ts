import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { beforeEach, describe, expect, it } from 'vitest';
import { captureDatabaseName, clearCaptureStorage } from './capture-storage';
import { MemoryStorage } from '../testing/fakes/journal-environment';
import { rejectionOf } from '../testing/unit/rejection-of';

function makeDatabase(name: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(name, 1);
    request.onsuccess = () => {
      request.result.close();
      resolve();
    };
    request.onerror = () => reject(request.error);
  });
}

const environment = (storage: Storage | null) => ({ localStorage: () => storage, indexedDB: () => indexedDB });

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
});

describe('clearCaptureStorage', () => {
  it("removes the workspace's capture database and keys, and nothing of another workspace", async () => {
    const storage = new MemoryStorage();
    for (const key of ['kest.flat-v1.capture.ws.draft', 'kest.flat-v1.capture.ws.queue.1', 'kest.flat-v1.capture.ws2.draft', 'kest.other']) {
      storage.setItem(key, '{}');
    }
    await makeDatabase(captureDatabaseName('ws'));
    await makeDatabase(captureDatabaseName('ws2'));
    await clearCaptureStorage('ws', environment(storage));
    expect((await indexedDB.databases()).map((info) => info.name)).toEqual(['kest_flat_v1_capture_ws2']);
    expect([0, 1].map((index) => storage.key(index)).sort()).toEqual(['kest.flat-v1.capture.ws2.draft', 'kest.other']);
  });

  it.each<[string, Storage | null, string]>([
    ['without local storage', null, 'Quick-capture storage is unavailable; removal must be retried.'],
    [
      'when storage throws',
      Object.assign(new MemoryStorage(), {
        key: () => {
          throw new Error('denied');
        },
      }),
      'Quick-capture storage is unavailable; removal must be retried.',
    ],
    ['when keys stay', Object.assign(new MemoryStorage(), { removeItem() {} }), 'Quick-capture entries remain; removal must be retried.'],
  ])('fails %s', async (_case, storage, message) => {
    storage?.setItem('kest.flat-v1.capture.ws.draft', '{}');
    expect(await rejectionOf(clearCaptureStorage('ws', environment(storage)))).toEqual(new Error(message));
  });

  it('refuses an id that could name other keys', async () => {
    expect(await rejectionOf(clearCaptureStorage('ws.x', environment(new MemoryStorage())))).toEqual(
      new Error('Invalid workspace database identity'),
    );
  });
});
