// Which queued edits a new canonical state has made unnecessary: those whose
// applied effect it now holds (absorbed), and those that only touched rows
// the service has deleted (void). Both leave the outbox in the same commit
// as the state that settled them, without a rejected record or report.

import { isObject } from '../../lib/is-object';
import { canonicalJson } from '../../lib/canonical-json';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import { deleteWrite, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import { WRITER_PROTOCOL } from '../network-lease';
import { entryCommands, outboxEntries, type OutboxEntry } from '../outbox/outbox-entry';
import { commandTargetKey } from '../outbox/operation-actions';
import type { StoreCore } from '../store-core';
import { parseWorkspaceMeta, type WorkspaceBinding } from '../workspace-meta';
import { isSequence } from './canonical-shapes';

/**
 * Inside a change whose read holds the outbox: the deletes of the entries the
 * canonical state up to `seq` absorbed or made void. `deletedKeys` are the
 * record keys the state marks deleted. Reads the stored outcomes of the read.
 */
export async function reconcileCanonicalQueue(
  store: Pick<StoreCore, 'indexedAt'>,
  read: WorkspaceReadResult,
  seq: number,
  deletedKeys: ReadonlySet<string>,
): Promise<WorkspaceWrite[]> {
  const entries = outboxEntries(read);
  const { binding } = parseWorkspaceMeta(read);
  const waiting = entries.filter((entry) => entry.status === 'awaiting-feed').map((entry) => entry.id);
  const outcomes = waiting.length === 0 ? new Map<string, unknown>() : await store.indexedAt(read, 'outcomes', waiting);
  const absorbed = new Set(entries.filter((entry) => isAbsorbed(entry, outcomes.get(entry.id), binding, seq)).map((entry) => entry.id));
  const others = entries.filter((entry) => !absorbed.has(entry.id));
  const removed = [...absorbed, ...voidEntries(others, deletedKeys)];
  return removed.map((id) => deleteWrite('outbox', id));
}

function isAbsorbed(entry: OutboxEntry, outcome: unknown, binding: WorkspaceBinding | null, seq: number): boolean {
  if (entry.status !== 'awaiting-feed' || typeof entry.hash !== 'string' || binding === null) return false;
  if (!isObject(outcome) || !isObject(outcome.essential)) return false;
  const essential = outcome.essential;
  return (
    essential.outcome === 'applied' &&
    essential.protocol === WRITER_PROTOCOL &&
    essential.operationId === entry.id &&
    essential.requestHash === entry.hash &&
    essential.memberId === binding.accountId &&
    essential.vaultId === binding.id &&
    essential.incarnation === binding.incarnation &&
    isSequence(essential.cursor) &&
    essential.cursor <= seq
  );
}

/**
 * The stale-edit rule over entries in ascending seq: the ids of those that
 * only updated or destroyed rows among `deletedKeys` that no earlier (or
 * their own) edit brings back.
 */
export function voidEntries(entries: readonly OutboxEntry[], deletedKeys: ReadonlySet<string>): string[] {
  const restored = new Set<string>();
  const voided: string[] = [];
  for (const entry of entries) {
    const restores = restoreKeysOf(entry);
    if (restores.length > 0) {
      for (const key of restores) restored.add(key);
      continue;
    }
    if (entry.status === 'sent' || entry.status === 'awaiting-feed') continue;
    if (entry.request !== undefined ? !isConsistentRequest(entry) : entry.status === 'prepared') continue;
    const commands = entryCommands(entry);
    const targets = commands.map(commandTargetKey);
    if (commands.length === 0 || !targets.every((key) => key !== null && deletedKeys.has(key) && !restored.has(key))) continue;
    if (entry.patches.every((patch) => targets.includes(patch.key))) voided.push(entry.id);
  }
  return voided;
}

function restoreKeysOf(entry: OutboxEntry): string[] {
  const context = isObject(entry.request) && isObject(entry.request.vault) ? entry.request.vault : null;
  const fromRequest = context !== null && Array.isArray(context.restore_keys) ? context.restore_keys.filter((key) => typeof key === 'string') : [];
  return [...(entry.mutation.restoreKeys ?? []), ...fromRequest, ...entry.patches.filter((patch) => patch.restore).map((patch) => patch.key)];
}

// The request is the one this entry's commands make: only then can the rule
// judge what the service would receive.
function isConsistentRequest(entry: OutboxEntry): boolean {
  const { request } = entry;
  if (!isObject(request)) return false;
  const id = request.operation_id !== undefined ? request.operation_id : request.client_mutation_id;
  if (id !== entry.id || wireCommandDigest(request) !== entry.hash) return false;
  const sent = Array.isArray(request.commands) ? request.commands : [singleCommand(request)];
  return canonicalJson(sent) === canonicalJson(entryCommands(entry));
}

function singleCommand(request: Record<string, unknown>): Record<string, unknown> {
  const command: Record<string, unknown> = {};
  for (const field of ['action', 'identity', 'input', 'fields']) if (request[field] !== undefined) command[field] = request[field];
  return command;
}
