// When the service gives a created row another id, every queued edit that
// names the old id is rewritten to the new one before it is sent, so no
// later edit goes to an id the service does not have. An edit that cannot be
// rewritten safely (its request is fixed already, or nothing shows what it
// was based on) is isolated instead, with a report.

import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import type { ByTable } from '../../engine/row-op';
import { isWorkspaceTable } from '../../engine/workspace-tables';
import { canonicalJson } from '../../lib/canonical-json';
import { isObject } from '../../lib/is-object';
import { putWrite, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import { snakeCase, type ServerCommand } from '../outbox/operation-actions';
import { outboxEntries, type OutboxEntry } from '../outbox/outbox-entry';
import { isolatedEntries, isolationWrites } from '../rejections/rejected-writes';

export interface IdMapping {
  table: string;
  from: string;
  to: string;
}

export interface Normalization {
  writes: WorkspaceWrite[];
  /** The patch keys, before and after, of every entry rewritten or isolated, and of the applied one. */
  keys: string[];
}

/**
 * The singular a table's references are named by ("person_id" for people).
 * "series" comes before "ies": event_series must stay event_series.
 */
export function singularOf(table: string): string {
  if (table === 'people') return 'person';
  if (table.endsWith('series')) return table;
  if (table.endsWith('ies')) return `${table.slice(0, -3)}y`;
  if (table.endsWith('s')) return table.slice(0, -1);
  return table;
}

/** The mapping with any leading "table/" taken off its ids, or null when it cannot be used. */
export function usableMapping(value: unknown): IdMapping | null {
  if (!isObject(value) || !isWorkspaceTable(value.table) || typeof value.from !== 'string' || typeof value.to !== 'string') return null;
  const prefix = `${value.table}/`;
  const strip = (id: string) => (id.startsWith(prefix) ? id.slice(prefix.length) : id);
  const from = strip(value.from);
  const to = strip(value.to);
  if (from === '' || to === '' || from.includes('/') || to.includes('/')) return null;
  return { table: value.table, from, to };
}

/** The fields with the mapped id replaced; `table` is the fields' own table, null for a command's input. */
export function rewriteFields(fields: Record<string, unknown>, table: string | null, mapping: IdMapping): Record<string, unknown> {
  const singular = singularOf(mapping.table);
  const out: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(fields)) {
    const snake = snakeCase(name);
    const single = (name === 'id' && table === mapping.table) || snake === `${singular}_id` || snake.endsWith(`_${singular}_id`);
    const list = snake === `${singular}_ids` || snake.endsWith(`_${singular}_ids`);
    if (single && value === mapping.from) out[name] = mapping.to;
    else if (list && Array.isArray(value)) out[name] = value.map((element) => (element === mapping.from ? mapping.to : element));
    else out[name] = value;
  }
  return out;
}

export function rewriteCommand(command: ServerCommand, mapping: IdMapping): ServerCommand {
  const own = command.action.endsWith(`_${singularOf(mapping.table)}`);
  const rewritten: ServerCommand = { ...command };
  if (own && command.identity === mapping.from) rewritten.identity = mapping.to;
  if (command.input !== undefined) rewritten.input = rewriteFields(command.input, own ? mapping.table : null, mapping);
  return rewritten;
}

const same = (a: unknown, b: unknown) => canonicalJson(a) === canonicalJson(b);
const tableOfKey = (key: string) => key.slice(0, key.indexOf('/'));

function refersToOld(entry: OutboxEntry, mapping: IdMapping, oldKey: string): boolean {
  if (entry.patches.some((patch) => patch.key === oldKey)) return true;
  if (entry.patches.some((patch) => !same(rewriteFields(patch.fields, patch.table, mapping), patch.fields))) return true;
  const commands = [entry.command, ...(entry.commands ?? [])];
  return commands.some((command) => !same(rewriteCommand(command, mapping), command));
}

function rewriteEntry(entry: OutboxEntry, mapping: IdMapping, oldKey: string, newKey: string, applied: boolean): OutboxEntry {
  const patches = entry.patches.map((patch) => {
    const fields = rewriteFields(patch.fields, patch.table, mapping);
    let key = patch.key;
    if (key === oldKey) key = newKey;
    else if (!same(fields, patch.fields)) {
      const [table, ...parts] = key.split('/');
      key = [table, ...parts.map((part) => (part === mapping.from ? mapping.to : part))].join('/');
    }
    return { ...patch, key, fields };
  });
  const byTable: ByTable = {};
  for (const [table, operations] of Object.entries(entry.byTable)) {
    byTable[table] = operations.map((operation) => {
      const doc = rewriteFields(operation.doc, table, mapping) as WorkspaceRow;
      return { ...operation, doc, key: operation.key === oldKey ? newKey : keyOrKept(table, doc, operation.key) };
    });
  }
  const base: Record<string, WorkspaceRow | null> = {};
  for (const [key, row] of Object.entries(entry.base)) {
    base[key === oldKey ? newKey : key] = row === null ? null : (rewriteFields(row, tableOfKey(key), mapping) as WorkspaceRow);
  }
  const revisions = entry.revisions.map((revision) =>
    isObject(revision) && revision.table === mapping.table && revision.key === mapping.from ? { ...revision, key: mapping.to } : revision,
  );
  const rewritten: OutboxEntry = { ...entry, patches, byTable, base, revisions };
  if (applied) return rewritten;

  rewritten.command = rewriteCommand(entry.command, mapping);
  if (entry.commands !== undefined) rewritten.commands = entry.commands.map((command) => rewriteCommand(command, mapping));
  const args = { ...entry.mutation.args };
  const first = entry.commands?.[0] ?? entry.command;
  if (args.id === mapping.from && first.action.endsWith(`_${singularOf(mapping.table)}`)) args.id = mapping.to;
  if (isObject(args.input)) args.input = rewriteFields(args.input, null, mapping);
  rewritten.mutation = { ...entry.mutation, args };
  return rewritten;
}

function keyOrKept(table: string, doc: WorkspaceRow, kept: string): string {
  try {
    return recordKey(table, doc);
  } catch {
    return kept;
  }
}

/**
 * The writes that follow an applied outcome's mappings over the queue of the
 * read, `applied` standing for the applied entry in its updated form: the
 * isolations, then the put of every remaining entry (of the applied one alone
 * without mappings).
 */
export function normalizationWrites(read: WorkspaceReadResult, applied: OutboxEntry, mappings: readonly unknown[]): Normalization {
  // Without mappings nothing else in the queue can change: no copy of it is needed.
  if (mappings.length === 0)
    return { writes: [putWrite('outbox', applied.id, applied)], keys: [...new Set(applied.patches.map((patch) => patch.key))] };
  // The entries in seq order, the applied one in its updated form. Not
  // copies: a rewrite makes new objects and never changes the one it reads.
  const working = new Map(outboxEntries(read).map((entry) => [entry.id, entry.id === applied.id ? applied : entry]));
  if (!working.has(applied.id)) working.set(applied.id, applied);

  const writes: WorkspaceWrite[] = [];
  const keys = new Set(applied.patches.map((patch) => patch.key));
  const isolate = (entry: OutboxEntry, reason: string) => {
    const view: WorkspaceReadResult = {
      ...read,
      buckets: { ...read.buckets, outbox: [...working.values()].map((value) => ({ key: value.id, value })) },
    };
    const moved = isolationWrites(view, entry, reason, true);
    writes.push(...moved);
    for (const gone of isolatedEntries(moved)) {
      working.delete(gone.id);
      for (const patch of gone.patches) keys.add(patch.key);
    }
  };

  for (const raw of mappings) {
    const mapping = usableMapping(raw);
    if (mapping === null) {
      for (const entry of [...working.values()]) {
        if (working.has(entry.id) && entry.id !== applied.id && entry.requiredDependencies.includes(applied.id)) {
          isolate(entry, 'normalization_identity_unverified');
        }
      }
      continue;
    }
    const oldKey = `${mapping.table}/${mapping.from}`;
    const newKey = `${mapping.table}/${mapping.to}`;
    for (const entry of [...working.values()]) {
      if (!working.has(entry.id) || !refersToOld(entry, mapping, oldKey)) continue;
      const own = entry.id === applied.id;
      if (!own && entry.request !== undefined) {
        isolate(entry, 'normalization_prepared_request');
        continue;
      }
      if (!own && entry.patches.some((patch) => patch.key === oldKey) && !isObject(entry.base[oldKey])) {
        isolate(entry, 'normalization_base_unverified');
        continue;
      }
      const rewritten = rewriteEntry(entry, mapping, oldKey, newKey, own);
      if (!same(rewritten, entry)) for (const patch of [...entry.patches, ...rewritten.patches]) keys.add(patch.key);
      working.set(entry.id, rewritten);
      if (own) applied = rewritten;
    }
  }

  const remaining = mappings.length > 0 ? [...working.values()] : [applied];
  for (const entry of remaining) writes.push(putWrite('outbox', entry.id, entry));
  return { writes, keys: [...keys] };
}
