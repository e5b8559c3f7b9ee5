// The changes after the stored cursor, applied in one commit with their
// revisions. Every event is checked before any is applied; those the copy
// already holds (at or below the cursor) are skipped wherever they stand in
// the list, since the service may resend a page.

import { isObject } from '../../lib/is-object';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import { isWorkspaceTable } from '../../engine/workspace-tables';
import { WorkspaceError } from '../../engine/workspace-error';
import { deleteWrite, putWrite, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import type { OutboxIndex } from '../outbox/outbox-index';
import { assertFence, type FenceToken } from '../network-lease';
import type { RevisionRecord } from '../projection/revision-record';
import type { StoreCore } from '../store-core';
import { assertScope, checkedRevisionKey, isSequence, isTableKey, type Delta } from './canonical-shapes';
import { reconcileCanonicalQueue } from './canonical-queue';

type Store = Pick<StoreCore, 'editChange' | 'indexedAt' | 'notify'>;

const fail = (reason: string): never => {
  throw new WorkspaceError(reason);
};

/**
 * Applies the delta; answers the counter after the commit (the read's when
 * the delta is older than the copy). `before` receives the projection
 * counter the delta was applied over, on every attempt: the last call holds.
 */
export async function commitDelta(store: Store, delta: unknown, token: FenceToken | null, before?: (counter: number) => void): Promise<number> {
  const { cursor, events, revisions } = checkedDelta(delta);
  const byKey = new Map<string, RevisionRecord>();
  for (const revision of revisions) {
    const key = checkedRevisionKey(revision, 1);
    if (key === null || byKey.has(key)) fail('invalid_delta_revision');
    byKey.set(key!, revision);
  }

  let wrote = false;
  // The queue through its index: a pass over a long queue reads none of it.
  const counter = await store.editChange(['outbox'], [], async (keyed, meta, outbox) => {
    wrote = false;
    assertFence(meta, token);
    assertScope(meta, cursor);
    before?.(typeof meta.projectionCounter === 'number' ? meta.projectionCounter : meta.counter);
    const stored = meta.cursor;
    if (stored === null) fail('download_required');
    if (cursor.seq < stored!) return [];

    const writes: WorkspaceWrite[] = [];
    const last = new Map<string, 'upsert' | 'delete'>();
    let previous = -1;
    for (const event of events as unknown[]) {
      if (!isObject(event)) fail('invalid_delta');
      const { seq, table_name: table, op, key } = event as Record<string, unknown>;
      if (!isSequence(seq) || seq > cursor.seq || !isWorkspaceTable(table) || (op !== 'upsert' && op !== 'delete')) fail('invalid_delta');
      if (typeof key !== 'string' || key === '') fail('invalid_delta');
      if (!isTableKey(table as string, key)) fail('invalid_delta_identity');
      if ((seq as number) <= stored!) continue;
      if ((seq as number) < previous) fail('invalid_delta_order');
      previous = seq as number;
      const recordKeyText = `${table}/${key}`;
      if (op === 'upsert') {
        const payload = (event as { payload?: unknown }).payload;
        if (!isObject(payload) || !(payload.deleted_at === undefined || payload.deleted_at === null)) fail('invalid_delta_identity');
        if (keyOf(table as string, payload as WorkspaceRow) !== recordKeyText) fail('invalid_delta_identity');
        writes.push(putWrite('records', recordKeyText, payload));
      } else {
        writes.push(deleteWrite('records', recordKeyText));
      }
      last.set(recordKeyText, op as 'upsert' | 'delete');
    }

    for (const [key, op] of last) {
      const revision = byKey.get(key);
      if (op === 'delete' && revision === undefined) fail('invalid_delta_revision');
      if (revision !== undefined && revision.deleted !== (op === 'delete')) fail('invalid_delta_revision');
    }
    const deleted = new Set([...byKey].filter(([, revision]) => revision.deleted).map(([key]) => key));
    // A deletion the events do not carry must find the row gone already.
    const unexplained = [...deleted].filter((key) => !last.has(key));
    if (unexplained.length > 0 && (await store.indexedAt(keyed, 'records', unexplained)).size > 0) fail('invalid_delta_revision');

    for (const [key, revision] of byKey) writes.push(putWrite('revisions', key, revision));
    writes.push(...(await reconcileCanonicalQueue(store, queueFor(keyed, outbox, deleted), cursor.seq, deleted)));
    meta.cursor = cursor.seq;
    wrote = true;
    return writes;
  });
  if (wrote) store.notify();
  return counter;
}

/**
 * The read with the queue the reconciliation needs: without deleted rows no
 * entry can be void, and only those awaiting the feed can be absorbed.
 */
function queueFor(keyed: WorkspaceReadResult, outbox: OutboxIndex, deleted: ReadonlySet<string>): WorkspaceReadResult {
  return deleted.size === 0 ? outbox.withQueue(keyed, (entry) => entry.status === 'awaiting-feed') : outbox.withQueue(keyed);
}

function checkedDelta(delta: unknown): Delta {
  const value = isObject(delta) ? delta : {};
  if (!isObject(value.cursor) || !isSequence(value.cursor.seq)) fail('invalid_cursor');
  if (!Array.isArray(value.events) || !Array.isArray(value.revisions)) fail('invalid_delta');
  return value as unknown as Delta;
}

function keyOf(table: string, row: WorkspaceRow): string | null {
  try {
    return recordKey(table, row);
  } catch {
    return null;
  }
}
