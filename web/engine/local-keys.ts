// Removing a workspace's local-storage keys with the rest of its local data.
// The keys are counted again afterwards: a storage that drops removals
// without a word must still fail the removal, so that it is retried.

import { storageKeys } from '../lib/storage-keys';

/** What the removal says when storage cannot be used, and when keys are left. */
export interface LocalKeyRemovalTexts {
  unavailable: string;
  remaining: string;
}

/** Removes every key that starts with one of the prefixes; fails with one of the texts when storage refuses or keys stay. */
export function removeLocalKeys(storage: Storage | null, prefixes: readonly string[], texts: LocalKeyRemovalTexts): void {
  if (storage === null) throw new Error(texts.unavailable);
  const ours = (key: string) => prefixes.some((prefix) => key.startsWith(prefix));
  let remaining: number;
  try {
    for (const key of storageKeys(storage).filter(ours)) storage.removeItem(key);
    remaining = storageKeys(storage).filter(ours).length;
  } catch {
    throw new Error(texts.unavailable);
  }
  if (remaining > 0) throw new Error(texts.remaining);
}
