// The bookkeeping of sending one queued edit: the request is fixed once
// (its revision checks brought up to date and the vault context of what the
// edit was based on) and only ever resent unchanged, so the service can tell
// a retry from a new edit by its hash.

import { WorkspaceError } from '../../engine/workspace-error';
import { isObject } from '../../lib/is-object';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import { putWrite, type WorkspaceReadResult } from '../backend/workspace-backend';
import { reconcileCanonicalQueue } from '../canonical/canonical-queue';
import { assertFence, SYNC_CUTOVER_ID, WRITER_PROTOCOL, type FenceToken } from '../network-lease';
import { casReferenceKey } from '../outbox/cas-reference';
import { REVISION_CHAIN_STEPS } from '../outbox/queued-entry';
import { commandRevisionTarget, type RevisionTarget, type ServerCommand } from '../outbox/operation-actions';
import { entryCommands, type OutboxEntry } from '../outbox/outbox-entry';
import type { StoreCore } from '../store-core';
import type { WorkspaceMeta } from '../workspace-meta';

// Each step is an edit's change: the meta record and the queue's index, so a
// step costs what its entry touches, not the length of the queue.
type Store = Pick<StoreCore, 'editChange' | 'indexedAt'>;

/** What tells the service what an edit was based on; the keys in the order it expects them. */
export interface VaultContext {
  protocol: number;
  cutoverId: string;
  id: string;
  incarnation: string;
  generation: string;
  base_cursor: number;
  authored: unknown;
  authored_base: unknown;
  prerequisite_operations: string[];
  expected_revisions: unknown[];
  publication_operation_id?: string;
  restore_keys?: string[];
}

export type OperationRequest =
  (ServerCommand & { client_mutation_id: string; vault: VaultContext }) | { operation_id: string; commands: ServerCommand[]; vault: VaultContext };

export interface CasTransition {
  table: string;
  key: string;
  field: string;
  before: string | null;
  after: string;
}

/** The stored outcome's essential part is applied. */
export function isApplied(outcome: unknown): boolean {
  return isObject(outcome) && isObject(outcome.essential) && outcome.essential.outcome === 'applied';
}

/** The valid CAS transitions of an outcome's effects. */
export function casTransitions(outcome: unknown): CasTransition[] {
  if (!isObject(outcome) || !isObject(outcome.effects) || !Array.isArray(outcome.effects.casTransitions)) return [];
  return outcome.effects.casTransitions.filter(
    (transition): transition is CasTransition =>
      isObject(transition) &&
      typeof transition.table === 'string' &&
      typeof transition.key === 'string' &&
      typeof transition.field === 'string' &&
      (transition.before === null || typeof transition.before === 'string') &&
      typeof transition.after === 'string',
  );
}

/**
 * The entry with its request, fixed at the first call and answered as stored
 * after; null while it cannot be delivered (gone, applied already, or a
 * dependency still queued).
 */
export async function prepareDelivery(store: Store, operationId: string, token: FenceToken | null | undefined): Promise<OutboxEntry | null> {
  let answer: OutboxEntry | null = null;
  await store.editChange(['outbox'], [], async (read, meta, outbox) => {
    answer = null;
    assertFence(meta, token);
    const entry = outbox.withId(operationId);
    if (entry === undefined || entry.status === 'awaiting-feed') return [];
    if (entry.dependencies.some((id) => outbox.holdsId(id))) return [];
    if (entry.request !== undefined) {
      answer = entry;
      return [];
    }
    const { binding } = meta;
    if (binding === null || !meta.initialized || entry.baseCursor === null) throw new WorkspaceError('unknown_operation_base');

    const outcomes = entry.dependencies.length === 0 ? new Map<string, unknown>() : await store.indexedAt(read, 'outcomes', entry.dependencies);
    const missing = entry.requiredDependencies.find((id) => !isApplied(outcomes.get(id)));
    if (missing !== undefined) throw new WorkspaceError('dependency_not_applied', { operationId: missing });

    const commands = structuredClone(entryCommands(entry));
    for (const command of commands) {
      const expected = command.input?.expectedRevision;
      if (typeof expected !== 'string') continue;
      const target = commandRevisionTarget(command);
      if (target === null) throw new WorkspaceError('unknown_cas_target');
      const reached = await followRevision(store, read, entry, outcomes, target, expected);
      const row = (await store.indexedAt(read, 'records', [`${target.table}/${target.key}`])).values().next().value;
      const stored = isObject(row) ? row[target.field] : undefined;
      if (typeof stored === 'string' && stored !== reached) throw new WorkspaceError('dependency_revision_changed');
      if (reached !== expected) command.input!.expectedRevision = reached;
    }

    const vault = vaultContext(meta, entry, binding);
    const request: OperationRequest =
      entry.commands !== undefined ? { operation_id: entry.id, commands, vault } : { ...commands[0]!, client_mutation_id: entry.id, vault };
    const prepared: OutboxEntry = { ...entry, request, hash: wireCommandDigest(request), status: 'prepared' };
    answer = prepared;
    return [putWrite('outbox', entry.id, prepared)];
  });
  return answer;
}

// From the expected revision along the transitions the entry's applied
// dependencies made: their stored outcomes first, else the references kept
// for them. A cycle or a very long chain stops where it is.
async function followRevision(
  store: Store,
  read: WorkspaceReadResult,
  entry: OutboxEntry,
  outcomes: ReadonlyMap<string, unknown>,
  target: RevisionTarget,
  expected: string,
): Promise<string> {
  const seen = new Set<string>();
  let current = expected;
  for (let step = 0; step < REVISION_CHAIN_STEPS && !seen.has(current); step++) {
    seen.add(current);
    let next: string | null = null;
    for (const id of entry.dependencies) {
      for (const transition of casTransitions(outcomes.get(id))) {
        if (
          transition.table === target.table &&
          transition.key === target.key &&
          transition.field === target.field &&
          transition.before === current
        ) {
          next = transition.after;
        }
      }
    }
    if (next === null) {
      const key = casReferenceKey(target.table, target.key, target.field, current);
      const reference = (await store.indexedAt(read, 'references', [key])).get(key);
      if (
        isObject(reference) &&
        reference.table === target.table &&
        reference.key === target.key &&
        reference.field === target.field &&
        reference.before === current &&
        typeof reference.after === 'string' &&
        typeof reference.operationId === 'string' &&
        entry.dependencies.includes(reference.operationId) &&
        isApplied(outcomes.get(reference.operationId))
      ) {
        next = reference.after;
      }
    }
    if (next === null || next === current) break;
    current = next;
  }
  return current;
}

const CONTEXT_ORDER: readonly (keyof VaultContext)[] = [
  'protocol',
  'cutoverId',
  'id',
  'incarnation',
  'generation',
  'base_cursor',
  'authored',
  'authored_base',
  'prerequisite_operations',
  'expected_revisions',
  'publication_operation_id',
  'restore_keys',
];

/**
 * The stored request with its vault context in the order the service reads
 * it; storage keeps objects key-sorted, and a resend must read as the first
 * send did. The hash does not depend on the order.
 */
export function requestInWireOrder(request: unknown): unknown {
  if (!isObject(request) || !isObject(request.vault)) return request;
  const stored = request.vault;
  const vault: Record<string, unknown> = {};
  for (const key of CONTEXT_ORDER) if (Object.hasOwn(stored, key)) vault[key] = stored[key];
  for (const [key, value] of Object.entries(stored)) if (!Object.hasOwn(vault, key)) vault[key] = value;
  const ordered: Record<string, unknown> = {};
  const head = Object.hasOwn(request, 'operation_id')
    ? ['operation_id', 'commands']
    : ['action', 'identity', 'input', 'fields', 'client_mutation_id'];
  for (const key of head) if (Object.hasOwn(request, key)) ordered[key] = request[key];
  for (const [key, value] of Object.entries(request)) if (!Object.hasOwn(ordered, key) && key !== 'vault') ordered[key] = value;
  ordered.vault = vault;
  return ordered;
}

function vaultContext(meta: WorkspaceMeta, entry: OutboxEntry, binding: NonNullable<WorkspaceMeta['binding']>): VaultContext {
  const context: VaultContext = {
    protocol: WRITER_PROTOCOL,
    cutoverId: meta.cutoverId ?? SYNC_CUTOVER_ID,
    id: binding.id,
    incarnation: binding.incarnation,
    generation: meta.generation,
    base_cursor: entry.baseCursor!,
    authored: entry.authored,
    authored_base: entry.base,
    prerequisite_operations: entry.requiredDependencies,
    expected_revisions: entry.revisions,
  };
  if (entry.publicationId !== undefined) context.publication_operation_id = entry.publicationId;
  const restoreKeys = entry.mutation.restoreKeys ?? [];
  if (restoreKeys.length > 0) context.restore_keys = restoreKeys;
  return context;
}

/** Records that the entry's request went out; nothing for an entry gone or without a request. */
export async function markSent(store: Store, operationId: string, token: FenceToken | null | undefined): Promise<void> {
  await store.editChange(['outbox'], [], (_read, meta, outbox) => {
    assertFence(meta, token);
    const entry = outbox.withId(operationId);
    if (entry === undefined || entry.request === undefined) return [];
    return [putWrite('outbox', entry.id, { ...entry, status: 'sent' })];
  });
}

/** Counts a failed attempt and sets when the next may start. */
export async function retryAt(store: Store, operationId: string, reason: string, time: number, token: FenceToken | null | undefined): Promise<void> {
  await store.editChange(['outbox'], [], (_read, meta, outbox) => {
    assertFence(meta, token);
    const entry = outbox.withId(operationId);
    if (entry === undefined) return [];
    const attempts = (entry.retry?.attempts ?? 0) + 1;
    return [putWrite('outbox', entry.id, { ...entry, retry: { attempts, nextAt: time, reason } })];
  });
}

/** Removes the applied entries whose effect the stored cursor already covers; answers the counter after. */
export async function alignOutcomes(store: Store, token: FenceToken | null | undefined): Promise<number> {
  return store.editChange(['outbox'], [], async (read, meta, outbox) => {
    assertFence(meta, token);
    // With no deleted rows only absorbed entries leave, and only those awaiting
    // the feed can be absorbed: the rest of the queue has no say.
    const waiting = outbox.withQueue(read, (entry) => entry.status === 'awaiting-feed');
    return reconcileCanonicalQueue(store, waiting, meta.cursor ?? -1, new Set());
  });
}
