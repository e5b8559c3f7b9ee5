// The service's answer to one delivered edit. Applied: the entry waits in
// the queue until the feed carries its effect, the revision transitions it
// made are kept for later guarded edits of the same rows, and queued edits
// follow the ids the service gave created rows. Superseded or rejected: the
// entry and what requires it leave for rejected. Nothing the service said is
// trusted before it is checked against this entry and this binding.

import { WorkspaceError } from '../../engine/workspace-error';
import { isWorkspaceTable } from '../../engine/workspace-tables';
import { isObject } from '../../lib/is-object';
import { putWrite, type WorkspaceWrite } from '../backend/workspace-backend';
import { assertFence, WRITER_PROTOCOL, type FenceToken } from '../network-lease';
import { casReferenceKey, type CasReference } from '../outbox/cas-reference';
import type { OutboxEntry } from '../outbox/outbox-entry';
import { isolatedEntries, isolationWrites, patchKeysOf, type ShownChange } from '../rejections/rejected-writes';
import type { StoreCore } from '../store-core';
import { projectionCounterOf, type WorkspaceBinding } from '../workspace-meta';
import { alignOutcomes, casTransitions } from './delivery';
import { normalizationWrites } from './normalization';

export const OUTCOMES: ReadonlySet<unknown> = new Set(['applied', 'superseded', 'rejected']);
const REVISION_FIELDS: ReadonlySet<string> = new Set(['revision_id', 'head_revision']);

export interface OperationOutcome {
  essential: Record<string, unknown>;
  effects?: unknown;
}

type Store = Pick<StoreCore, 'editChange' | 'indexedAt' | 'notify'>;

function checkEssential(essential: unknown, entry: OutboxEntry, binding: WorkspaceBinding | null): asserts essential is Record<string, unknown> {
  const valid =
    binding !== null &&
    isObject(essential) &&
    essential.protocol === WRITER_PROTOCOL &&
    OUTCOMES.has(essential.outcome) &&
    essential.operationId === entry.id &&
    essential.requestHash === entry.hash &&
    essential.memberId === binding.accountId &&
    essential.vaultId === binding.id &&
    essential.incarnation === binding.incarnation &&
    Number.isSafeInteger(essential.cursor) &&
    (essential.cursor as number) >= 0;
  if (!valid) throw new WorkspaceError('invalid_operation_outcome');
}

/**
 * Records the outcome of the entry's delivery; nothing for an entry no longer
 * queued. Answers the record keys whose shown state may have changed (the
 * patch keys, before and after any rewrite, of every entry it moved,
 * rewrote or isolated) with the projection counter before and after.
 */
export async function recordOutcome(
  store: Store,
  operationId: string,
  outcome: OperationOutcome,
  token: FenceToken | null | undefined,
): Promise<ShownChange> {
  let keys: string[] = [];
  let before = 0;
  await store.editChange(['outbox'], [], (keyed, meta, outbox) => {
    keys = [];
    before = projectionCounterOf(meta, keyed);
    assertFence(meta, token);
    const entry = outbox.withId(operationId);
    if (entry === undefined) return [];
    // Isolation and the mappings look across the whole queue: the index's,
    // not a second read of it, and only when they are needed.
    const essential = isObject(outcome) ? outcome.essential : undefined;
    checkEssential(essential, entry, meta.binding);
    const writes: WorkspaceWrite[] = [putWrite('outcomes', entry.id, outcome)];

    if (essential.outcome !== 'applied') {
      const moved = isolationWrites(outbox.withQueue(keyed), entry, typeof essential.reason === 'string' ? essential.reason : String(essential.outcome), false);
      keys = patchKeysOf(isolatedEntries(moved));
      return [...writes, ...moved];
    }

    const applied: OutboxEntry = { ...entry, outcome, status: 'awaiting-feed' };
    for (const transition of casTransitions(outcome)) {
      if (!isWorkspaceTable(transition.table) || !REVISION_FIELDS.has(transition.field)) continue;
      const localRevision = entry.mutation.args?.localRevision;
      const before =
        transition.before ?? (entry.command.action === 'create_review_block_value' && typeof localRevision === 'string' ? localRevision : null);
      if (before === null || before === transition.after) continue;
      // The fields a reference holds, not whatever else the service put in the transition.
      const { table, key, field, after } = transition;
      const reference: CasReference = { table, key, field, before, after, operationId: entry.id, operationIds: [entry.id] };
      writes.push(putWrite('references', casReferenceKey(transition.table, transition.key, transition.field, before), reference));
    }
    const effects = isObject(outcome.effects) ? outcome.effects : {};
    const mappings = Array.isArray(effects.mappings) ? effects.mappings : [];
    const normalized = normalizationWrites(mappings.length === 0 ? keyed : outbox.withQueue(keyed), applied, mappings);
    keys = normalized.keys;
    return [...writes, ...normalized.writes];
  });
  const after = await alignOutcomes(store, token);
  store.notify();
  return { keys, before, after };
}
