// A whole snapshot replaces the canonical rows and revisions in one commit.
// Queued edits stay (the projection shows them over the new rows) unless the
// snapshot absorbed them or made them void.

import { recordKey } from '../../engine/record-key';
import { WorkspaceError } from '../../engine/workspace-error';
import { clearWrite, putWrite, type WorkspaceWrite } from '../backend/workspace-backend';
import { assertFence, type FenceToken } from '../network-lease';
import type { StoreCore } from '../store-core';
import { parseWorkspaceMeta } from '../workspace-meta';
import { assertScope, type SnapshotPayload } from './canonical-shapes';
import { reconcileCanonicalQueue } from './canonical-queue';
import { checkSnapshotPayload, validateSnapshot } from './snapshot-check';
import { cleanupSnapshotStaging } from './transfer-staging';

type Store = Pick<StoreCore, 'change' | 'indexedAt' | 'database' | 'notify'>;

/** Checks and installs the snapshot; answers the counter after the commit. */
export async function installSnapshot(store: Store, snapshot: unknown, token: FenceToken | null): Promise<number> {
  if (typeof snapshot === 'object' && snapshot !== null && 'format' in snapshot) {
    const { binding } = parseWorkspaceMeta(await store.database.read(['meta']));
    if (binding == null) throw new WorkspaceError('wrong_workspace');
    checkSnapshotPayload(snapshot, binding);
  } else {
    validateSnapshot(snapshot);
  }
  const { cursor, data, revisions } = snapshot;
  let generation = '';
  const counter = await store.change(['outbox'], async (read, meta) => {
    assertFence(meta, token);
    assertScope(meta, cursor);
    generation = meta.generation;
    // The same state again is fine (a repair); an older one would lose edits the copy already holds.
    if (meta.cursor !== null && cursor.seq < meta.cursor) throw new WorkspaceError('stale_snapshot');
    const { writes, deleted } = canonicalStateWrites({ data, revisions });
    writes.push(...(await reconcileCanonicalQueue(store, read, cursor.seq, deleted)));
    meta.cursor = cursor.seq;
    meta.initialized = true;
    meta.repairRequested = false;
    return writes;
  });
  // The pages are no longer needed; a clean-up that fails leaves them for the next install.
  await cleanupSnapshotStaging(store, token, generation).catch(() => undefined);
  store.notify();
  return counter;
}

/**
 * The writes that make a snapshot the copy's canonical state (its rows and
 * revisions in place of the records and revisions held), and the record
 * keys it says are deleted, for the queue's stale-edit rule.
 */
export function canonicalStateWrites({ data, revisions }: Pick<SnapshotPayload, 'data' | 'revisions'>): {
  writes: WorkspaceWrite[];
  deleted: Set<string>;
} {
  const writes: WorkspaceWrite[] = [clearWrite('records'), clearWrite('revisions')];
  for (const [table, rows] of Object.entries(data)) {
    for (const row of rows) writes.push(putWrite('records', recordKey(table, row), row));
  }
  const deleted = new Set<string>();
  for (const revision of revisions) {
    const key = `${revision.table}/${revision.key}`;
    writes.push(putWrite('revisions', key, revision));
    if (revision.deleted) deleted.add(key);
  }
  return { writes, deleted };
}
