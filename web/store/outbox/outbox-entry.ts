// A queued edit of a published or bound workspace, as stored under
// outbox/<id>, and the check every reader of the outbox applies: a value that
// fails it is skipped (hydration later moves it to rejected), so one damaged
// entry never stops the rest of the queue.

import { introducedId, type MutationRecord } from '../../engine/mutation-record';
import type { WorkspaceRow } from '../../engine/record-key';
import type { ByTable } from '../../engine/row-op';
import { isWorkspaceTable } from '../../engine/workspace-tables';
import type { AuthoredStamp } from './authored-stamp';
import type { ServerCommand } from './operation-actions';
import type { WorkspaceReadResult } from '../backend/workspace-backend';
import { isObject } from '../../lib/is-object';

export type OutboxStatus = 'queued' | 'prepared' | 'sent' | 'awaiting-feed';

export interface OutboxPatch {
  table: string;
  key: string;
  type: 'upsert' | 'delete';
  /** The column values the edit sets; for a new row the whole row. */
  fields: WorkspaceRow;
  /** The row existed neither canonically nor in the projection. */
  create: boolean;
  /** The edit brings a deleted row back. */
  restore: boolean;
}

export interface OutboxRetry {
  attempts: number;
  nextAt: number;
  reason: string;
}

export interface OutboxEntry {
  /** The id of the edit that made the entry; kept when later edits are absorbed. */
  id: string;
  /** Orders the outbox. */
  seq: number;
  mutation: MutationRecord;
  command: ServerCommand;
  /** Sent instead of command when present (a quick capture: the action and its assignees). */
  commands?: ServerCommand[];
  authored: AuthoredStamp;
  patches: OutboxPatch[];
  byTable: ByTable;
  /** The canonical cursor the edit was made against; null while publishing. */
  baseCursor: number | null;
  /** Each edited record key to the row the edit was made against, or null. */
  base: Record<string, WorkspaceRow | null>;
  /** The revision records of the edited keys that were known, in key order of the edit. */
  revisions: unknown[];
  /** Entries that must leave the outbox before this one is delivered. */
  dependencies: string[];
  /** Those of the dependencies the service must have applied. */
  requiredDependencies: string[];
  status: OutboxStatus;
  // Set by delivery and publication.
  request?: unknown;
  hash?: string;
  outcome?: unknown;
  retry?: OutboxRetry;
  publicationId?: string;
}

const STATUSES: ReadonlySet<unknown> = new Set(['queued', 'prepared', 'sent', 'awaiting-feed']);
const ROW_OP_TYPES: ReadonlySet<unknown> = new Set(['upsert', 'delete']);

const isText = (value: unknown): value is string => typeof value === 'string';
const isNonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';
const isTextList = (value: unknown): value is string[] => Array.isArray(value) && value.every(isNonEmptyText);
const hasTextAction = (value: unknown) => isObject(value) && isText(value.action);

function isMutation(value: unknown): boolean {
  if (!isObject(value)) return false;
  if (!isText(value.id) || !isText(value.action) || !isText(value.clientMutatedAt)) return false;
  // Coalescing and the command shapes read args.id and args.input of the newest entry.
  if (!isObject(value.args)) return false;
  return value.restoreKeys === undefined || isTextList(value.restoreKeys);
}

function isByTable(value: unknown): boolean {
  if (!isObject(value)) return false;
  return Object.entries(value).every(
    ([table, operations]) =>
      isWorkspaceTable(table) &&
      Array.isArray(operations) &&
      operations.every((operation) => isObject(operation) && isText(operation.key) && ROW_OP_TYPES.has(operation.type) && isObject(operation.doc)),
  );
}

function isPatch(value: unknown): boolean {
  if (!isObject(value)) return false;
  const { table, key } = value;
  return (
    isWorkspaceTable(table) &&
    isText(key) &&
    key.startsWith(`${table}/`) &&
    ROW_OP_TYPES.has(value.type) &&
    isObject(value.fields) &&
    typeof value.create === 'boolean' &&
    typeof value.restore === 'boolean'
  );
}

/** The check of a stored value; only values that pass are outbox entries. */
export function isOutboxEntry(value: unknown): value is OutboxEntry {
  if (!isObject(value)) return false;
  if (!isNonEmptyText(value.id)) return false;
  if (!(Number.isSafeInteger(value.seq) && (value.seq as number) >= 0)) return false;
  if (!hasTextAction(value.command)) return false;
  const { commands } = value;
  if (commands !== undefined && !(Array.isArray(commands) && commands.length > 0 && commands.every(hasTextAction))) return false;
  if (!isMutation(value.mutation)) return false;
  if (!isObject(value.base) || !Array.isArray(value.revisions)) return false;
  const { authored } = value;
  if (!isObject(authored) || !isText(authored.at) || !isText(authored.device) || !Number.isSafeInteger(authored.counter)) return false;
  const { dependencies, requiredDependencies } = value;
  if (!isTextList(dependencies) || !isTextList(requiredDependencies)) return false;
  if (!requiredDependencies.every((id) => dependencies.includes(id))) return false;
  if (!isByTable(value.byTable)) return false;
  if (!Array.isArray(value.patches) || !value.patches.every(isPatch)) return false;
  return STATUSES.has(value.status);
}

/** The valid entries of a read that holds the outbox, in ascending seq (key order among equals). */
export function outboxEntries(read: WorkspaceReadResult): OutboxEntry[] {
  const entries = (read.buckets.outbox ?? []).map((stored) => stored.value).filter(isOutboxEntry);
  return entries.sort((a, b) => a.seq - b.seq);
}

/** The server commands an entry sends: its commands, or its one command. */
export const entryCommands = (entry: Pick<OutboxEntry, 'command' | 'commands'>): ServerCommand[] => entry.commands ?? [entry.command];

/** The ids of the rows a queued entry creates. */
export function introducedIds(entry: Pick<OutboxEntry, 'mutation' | 'command' | 'commands'>): string[] {
  const ids: string[] = [];
  const own = introducedId(entry.mutation);
  if (own !== null) ids.push(own);
  for (const command of entryCommands(entry)) {
    const id = command.input?.id;
    if (command.action.startsWith('create_') && typeof id === 'string') ids.push(id);
  }
  return ids;
}
