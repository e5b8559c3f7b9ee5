// A queued edit the service will not apply, or that cannot be delivered,
// leaves the outbox for the rejected bucket together with every queued edit
// that requires it, so the rest of the queue can go on. Rejected records stay
// for the user to see until they are discarded.

import { assertFence, type FenceToken } from '../network-lease';
import { isOutboxEntry, type OutboxEntry } from '../outbox/outbox-entry';
import { rejectionJobWrite } from './rejection-reports';
import { deleteWrite, putWrite, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import type { StoreCore } from '../store-core';
import { projectionCounterOf } from '../workspace-meta';

/** The reason a dependant is moved with the entry it required. */
export const DEPENDENCY_NOT_APPLIED = 'dependency_not_applied';

/** The value under rejected/<operation id>. */
export interface RejectedRecord {
  /** The outbox entry as it was. */
  operation: OutboxEntry;
  reason: string;
  /** ISO 8601 text. */
  at: string;
  /** For a dependant: the entry whose isolation took it along. */
  blockedBy?: string;
}

/** What hydration keeps of an outbox value that was not an entry at all. */
export interface QuarantinedRecord {
  original: unknown;
  reason: 'invalid_local_operation';
  at: string;
}

/**
 * The writes that move the entry and, transitively, every valid entry that
 * requires an isolated one, for use inside another change over the outbox.
 * With report, each moved entry also gets its report job.
 */
export function isolationWrites(read: WorkspaceReadResult, entry: OutboxEntry, reason: string, report: boolean): WorkspaceWrite[] {
  const stored = (read.buckets.outbox ?? []).filter((candidate) => isOutboxEntry(candidate.value)) as { key: string; value: OutboxEntry }[];
  const isolated = new Set([entry.id]);
  for (let grew = true; grew;) {
    grew = false;
    for (const { value } of stored) {
      if (isolated.has(value.id) || !value.requiredDependencies.some((id) => isolated.has(id))) continue;
      isolated.add(value.id);
      grew = true;
    }
  }

  // Outbox key order; the entry itself stands for its stored form, which the
  // caller may have updated (an applied outcome, a rewrite).
  const moved: { key: string; value: OutboxEntry }[] = stored.some(({ key }) => key === entry.id) ? [] : [{ key: entry.id, value: entry }];
  for (const candidate of stored) {
    if (candidate.key === entry.id) moved.push({ key: entry.id, value: entry });
    else if (isolated.has(candidate.value.id)) moved.push(candidate);
  }

  const at = new Date().toISOString();
  const writes: WorkspaceWrite[] = [];
  for (const { key, value } of moved) {
    const own = value === entry;
    const record: RejectedRecord = {
      operation: value,
      reason: own ? reason : DEPENDENCY_NOT_APPLIED,
      at,
      ...(own ? {} : { blockedBy: entry.id }),
    };
    writes.push(putWrite('rejected', value.id, record), deleteWrite('outbox', key));
    if (report) writes.push(rejectionJobWrite(read, value.id, value.command.action, record.reason, value.hash));
  }
  return writes;
}

/** The entries that isolation writes move into rejected. */
export function isolatedEntries(writes: readonly WorkspaceWrite[]): OutboxEntry[] {
  return writes
    .filter((write) => write.bucket === 'rejected' && !write.delete && !write.clear)
    .map((write) => (write.value as RejectedRecord).operation);
}

/**
 * What a change of the runner did to what the engine shows: the record keys
 * it may have changed, the projection counter it read and the counter after
 * it, so the engine can take the keys over without a full hydration.
 */
export interface ShownChange {
  keys: string[];
  before: number;
  after: number;
}

/**
 * Moves the entry and its dependants to rejected; nothing when the entry is
 * gone. Answers the patch keys of every entry moved, which the engine must
 * stop showing.
 */
export async function isolate(
  store: Pick<StoreCore, 'editChange' | 'notify'>,
  operationId: string,
  reason: string,
  token: FenceToken | null | undefined,
  report = true,
): Promise<ShownChange> {
  let keys: string[] = [];
  let before = 0;
  // The queue through its index: isolating one entry reads none of it.
  const after = await store.editChange(['outbox'], [], (keyed, meta, outbox) => {
    keys = [];
    before = projectionCounterOf(meta, keyed);
    assertFence(meta, token);
    const entry = outbox.withId(operationId);
    if (entry === undefined) return [];
    const writes = isolationWrites(outbox.withQueue(keyed), entry, reason, report);
    keys = patchKeysOf(isolatedEntries(writes));
    return writes;
  });
  store.notify();
  return { keys, before, after };
}

/** Every patch key of the entries, each once. */
export const patchKeysOf = (entries: readonly OutboxEntry[]): string[] => [
  ...new Set(entries.flatMap((entry) => entry.patches.map((patch) => patch.key))),
];

/** Every rejected record, in key order. */
export async function rejected(store: Pick<StoreCore, 'database'>): Promise<(RejectedRecord | QuarantinedRecord)[]> {
  const read = await store.database.read(['rejected']);
  return (read.buckets.rejected ?? []).map((stored) => stored.value as RejectedRecord | QuarantinedRecord);
}

/**
 * Forgets one rejected record. A key that is not there writes nothing, so
 * the count of rejected records is not lowered for a record that never was.
 */
export async function discardRejected(store: Pick<StoreCore, 'change' | 'indexedAt' | 'notify'>, id: string): Promise<void> {
  await store.change([], async (read) => {
    const found = await store.indexedAt(read, 'rejected', [id]);
    return found.has(id) ? [deleteWrite('rejected', id)] : [];
  });
  store.notify();
}
