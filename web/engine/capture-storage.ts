// Where quick capture keeps a workspace's drafts and queued captures, and
// their removal with the rest of the workspace's local data. Every place is
// named here, so removal cannot miss one that capture writes.

import { deleteIndexedDatabase } from './indexed-database';
import { removeLocalKeys } from './local-keys';

/** The capture's indexed database of a workspace: this prefix and the workspace id. */
export const CAPTURE_DATABASE_PREFIX = 'kest_flat_v1_capture_';

const WORKSPACE_ID = /^[a-zA-Z0-9_-]+$/;

const UNAVAILABLE = 'Quick-capture storage is unavailable; removal must be retried.';
const REMAINING = 'Quick-capture entries remain; removal must be retried.';

export function captureDatabaseName(workspaceId: string): string {
  return CAPTURE_DATABASE_PREFIX + workspaceId;
}

/**
 * Every local-storage prefix under which capture keeps keys of the
 * workspace. Each ends in ".", and the id allows no ".", so one workspace's
 * prefix never covers another's keys.
 */
export function captureStoragePrefixes(workspaceId: string): string[] {
  if (!WORKSPACE_ID.test(workspaceId)) throw new Error('Invalid workspace database identity');
  return [`kest.flat-v1.capture.${workspaceId}.`];
}

export interface CaptureStorageEnvironment {
  localStorage(): Storage | null;
  indexedDB(): IDBFactory | undefined;
}

const browserCaptureEnvironment: CaptureStorageEnvironment = {
  localStorage: () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  },
  indexedDB: () => globalThis.indexedDB,
};

/** Deletes the workspace's capture database and every local-storage key under its capture prefixes. */
export async function clearCaptureStorage(workspaceId: string, environment: CaptureStorageEnvironment = browserCaptureEnvironment): Promise<void> {
  const prefixes = captureStoragePrefixes(workspaceId);
  await deleteIndexedDatabase(captureDatabaseName(workspaceId), undefined, environment.indexedDB());
  removeLocalKeys(environment.localStorage(), prefixes, { unavailable: UNAVAILABLE, remaining: REMAINING });
}
