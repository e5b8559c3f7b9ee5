// How one edit of a published or bound workspace becomes an outbox entry: the
// patches it lays over the projection, what it was based on, the earlier
// queued edits it must follow, and whether it is absorbed into the newest
// queued entry instead. Runs inside the write's change on what that attempt
// read, so every decision is made on the state actually committed against.

import { canonicalJson } from '../../lib/canonical-json';
import { coalesceKey, mergeExpectedRevision, type MutationRecord } from '../../engine/mutation-record';
import type { WorkspaceRow } from '../../engine/record-key';
import type { ByTable } from '../../engine/row-op';
import { authoredStamp } from './authored-stamp';
import { casReferenceKey } from './cas-reference';
import { commandRevisionTarget, commandShape, serverAction, snakeCase, type RevisionTarget, type ServerCommand } from './operation-actions';
import { entryCommands, type OutboxEntry, type OutboxPatch } from './outbox-entry';
import type { OutboxIndex } from './outbox-index';
import { assertOp } from './record-identity';
import { projectRows } from '../projection/workspace-projection';
import type { AdoptedView } from '../store-core';
import type { WorkspaceMeta } from '../workspace-meta';

/** A revision chain is followed at most this far. */
export const REVISION_CHAIN_STEPS = 64;

type Frozen<T> = T extends Map<infer K, infer V> ? ReadonlyMap<K, V> : T extends Set<infer V> ? ReadonlySet<V> : T;

/**
 * What the write took of the adopted view before its change began: the
 * view's rows and revisions of the edited keys, and the store's visible ids.
 */
export type ViewCopy = { readonly [K in keyof AdoptedView]: Frozen<AdoptedView[K]> };

/** What one attempt of the write read. */
export interface QueueState {
  meta: WorkspaceMeta;
  records: ReadonlyMap<string, unknown>;
  revisions: ReadonlyMap<string, unknown>;
  /** What the edit needs of the queue, taken from it at the read's counter. */
  queue: QueueSlice;
  view: ViewCopy | null;
  /** The value under references/<key>, read coherently with the rest (undefined when absent). */
  reference(key: string): Promise<unknown>;
}

/** The part of the queue one edit depends on. */
export interface QueueSlice {
  /** The valid entries with a patch on one of the edited keys, in seq order. */
  touching: readonly OutboxEntry[];
  /** The valid entries that create a row the edit's commands reference, in seq order. */
  introducing: readonly OutboxEntry[];
  /** The valid entry with the highest seq. */
  tail: OutboxEntry | undefined;
  /** Whether some entry lists the tail among its dependencies. */
  tailHasDependents: boolean;
}

/** The slice of the queue for an edit of these keys sending these commands. */
export function queueSlice(outbox: OutboxIndex, editedKeys: Iterable<string>, commands: readonly ServerCommand[]): QueueSlice {
  const tail = outbox.tail();
  return {
    touching: outbox.touching(editedKeys),
    introducing: outbox.introducing(referencedIds(commands)),
    tail,
    tailHasDependents: tail !== undefined && outbox.hasDependents(tail.id),
  };
}

export interface QueuedEdit {
  byTable: ByTable;
  mutation: MutationRecord;
  command: ServerCommand;
  /** Sent instead of command (a quick capture); such an edit is never absorbed. */
  commands?: ServerCommand[];
}

/** The server command of an edit, or null when its operation cannot be queued. */
export function commandOf(mutation: Pick<MutationRecord, 'action' | 'args'>): ServerCommand | null {
  const action = serverAction(mutation.action);
  return action === null ? null : { action, ...commandShape(mutation.action, mutation.args) };
}

/**
 * The entry to put for the edit: a new one at the end of the queue, or the
 * newest entry with the edit absorbed. Takes the next sequence number and
 * authored counter from meta (in place) either way.
 */
export async function queueEdit(state: QueueState, edit: QueuedEdit): Promise<OutboxEntry> {
  const built = await buildEntry(state, edit);
  const tail = state.queue.tail;
  return tail !== undefined && absorbs(state, tail, built, edit) ? absorbed(tail, built) : built;
}

async function buildEntry(state: QueueState, edit: QueuedEdit): Promise<OutboxEntry> {
  const { meta, records, revisions, queue, view } = state;
  const commands = entryCommands(edit);
  const editedKeys = editedKeysOf(edit.byTable);
  const edited = new Set(editedKeys);

  const required = queue.introducing.map((entry) => entry.id);
  const dependencies = [...required];
  for (const entry of queue.touching) {
    if (view?.visibleIds.has(entry.id) && entry.patches.some((patch) => edited.has(patch.key))) dependencies.push(entry.id);
  }
  const guarded = commands.filter((command) => typeof command.input?.expectedRevision === 'string');
  for (const command of guarded) {
    const target = commandRevisionTarget(command);
    if (target === null) continue;
    for (const operationId of await revisionChain(state, target, command.input!.expectedRevision as string)) {
      dependencies.push(operationId);
      required.push(operationId);
    }
  }
  const allDependencies = unique(dependencies);
  // A guarded edit is checked against a revision its predecessors produce, so
  // each of them must have been applied, not merely have left the queue.
  const requiredDependencies = guarded.length > 0 ? allDependencies : unique(required);

  const projected = projectRows(records, revisions, queue.touching, (key) => edited.has(key));
  const named = namedFields(commands);
  const restoreKeys = new Set(edit.mutation.restoreKeys ?? []);
  const patches: OutboxPatch[] = [];
  for (const [table, operations] of Object.entries(edit.byTable)) {
    for (const operation of operations) {
      assertOp(table, operation);
      const { key, doc } = operation;
      const create = !records.has(key) && !projected.has(key);
      const fields = create ? { ...doc } : changedFields(doc, projected.get(key) ?? {}, named);
      patches.push({ table, key, type: operation.type, fields, create, restore: restoreKeys.has(key) });
    }
  }

  const base: Record<string, WorkspaceRow | null> = {};
  const knownRevisions: unknown[] = [];
  for (const key of editedKeys) {
    base[key] = view?.rows.get(key) ?? (records.get(key) as WorkspaceRow | undefined) ?? null;
    const revision = view?.revisions.get(key) ?? revisions.get(key);
    if (revision !== undefined) knownRevisions.push(revision);
  }

  meta.sequence += 1;
  const entry: OutboxEntry = {
    id: edit.mutation.id,
    seq: meta.sequence,
    mutation: edit.mutation,
    command: edit.command,
    ...(edit.commands !== undefined ? { commands: edit.commands } : {}),
    authored: authoredStamp(edit.mutation.clientMutatedAt, meta),
    patches,
    byTable: edit.byTable,
    baseCursor: meta.mode === 'publishing' ? null : view !== null ? view.cursor : meta.cursor,
    base,
    revisions: knownRevisions,
    dependencies: allDependencies,
    requiredDependencies,
    status: 'queued',
  };
  return entry;
}

/** Every record key an edit's rows name, each once, in order. */
export function editedKeysOf(byTable: ByTable): string[] {
  return [...new Set(Object.values(byTable).flatMap((operations) => operations.map((operation) => operation.key)))];
}

/**
 * The ids a command uses: its identity (a text, or the texts among an
 * object's values) and every input value named like an id.
 */
export function referencedIds(commands: readonly ServerCommand[]): Set<string> {
  const ids = new Set<string>();
  const addTexts = (value: unknown) => {
    if (typeof value === 'string') ids.add(value);
    else if (Array.isArray(value)) value.forEach(addTexts);
  };
  for (const { identity, input } of commands) {
    if (typeof identity === 'string') ids.add(identity);
    else if (typeof identity === 'object' && identity !== null) Object.values(identity).forEach(addTexts);
    for (const [name, value] of Object.entries(input ?? {})) {
      if (name === 'id' || /(?:Id|Ids|_id|_ids)$/.test(name)) addTexts(value);
    }
  }
  return ids;
}

/**
 * The applied edits that moved the guarded field on from the revision this
 * edit expected, in order, as the stored transitions record them.
 */
async function revisionChain(state: QueueState, target: RevisionTarget, expected: string): Promise<string[]> {
  const operations: string[] = [];
  const seen = new Set<string>();
  let current = expected;
  for (let step = 0; step < REVISION_CHAIN_STEPS && !seen.has(current); step++) {
    seen.add(current);
    const reference = await state.reference(casReferenceKey(target.table, target.key, target.field, current));
    if (typeof reference !== 'object' || reference === null) break;
    const { table, key, field, before, after, operationId } = reference as Record<string, unknown>;
    if (table !== target.table || key !== target.key || field !== target.field || before !== current) break;
    if (typeof after !== 'string' || typeof operationId !== 'string') break;
    operations.push(operationId);
    current = after;
  }
  return operations;
}

// Bookkeeping fields the service sets from the command itself.
const UNNAMED_FIELDS: ReadonlySet<string> = new Set(['client_mutated_at', 'expected_revision']);

/** The row fields the commands set by name: their input keys in snake_case. */
function namedFields(commands: readonly ServerCommand[]): Set<string> {
  const named = new Set<string>();
  for (const command of commands) {
    for (const name of Object.keys(command.input ?? {})) {
      const field = snakeCase(name);
      if (!UNNAMED_FIELDS.has(field)) named.add(field);
    }
  }
  return named;
}

/**
 * The fields of an edit of an existing row: always the id and any new
 * reference; then the fields the commands name, or, when they name none,
 * those whose value differs from the projected row.
 */
function changedFields(doc: WorkspaceRow, projected: WorkspaceRow, named: ReadonlySet<string>): WorkspaceRow {
  const present = [...named].filter((field) => Object.hasOwn(doc, field));
  const fields: WorkspaceRow = {};
  for (const [field, value] of Object.entries(doc)) {
    const keep =
      field === 'id' ||
      (field.endsWith('_id') && !Object.hasOwn(projected, field)) ||
      (present.length > 0 ? present.includes(field) : canonicalJson(value) !== canonicalJson(projected[field]));
    if (keep) fields[field] = value;
  }
  return fields;
}

// Absorbing keeps a burst of edits of one thing (typing in a field) as one
// entry. It must never change what is sent for an earlier edit beyond the
// newer value of the same fields: so the edits must share a coalescing key
// and touch exactly the same rows, and the tail must still be open (queued,
// no request, nobody depending on it).
function absorbs(state: QueueState, tail: OutboxEntry, built: OutboxEntry, edit: QueuedEdit): boolean {
  const key = coalesceKey(edit.mutation);
  if (key === null || key !== coalesceKey(tail.mutation)) return false;
  if (tail.status !== 'queued' || tail.request !== undefined || edit.commands !== undefined) return false;
  if (state.queue.tailHasDependents) return false;
  return sameKeys(tail.patches, built.patches);
}

function sameKeys(a: readonly OutboxPatch[], b: readonly OutboxPatch[]): boolean {
  const left = new Set(a.map((patch) => patch.key));
  const right = new Set(b.map((patch) => patch.key));
  return left.size === right.size && [...left].every((key) => right.has(key));
}

/** The tail with the new edit absorbed; it moves to the end of the queue under its own id. */
function absorbed(tail: OutboxEntry, built: OutboxEntry): OutboxEntry {
  const without = (ids: string[]) => unique(ids).filter((id) => id !== tail.id);
  const restoreKeys =
    tail.mutation.restoreKeys === undefined && built.mutation.restoreKeys === undefined
      ? undefined
      : unique([...(tail.mutation.restoreKeys ?? []), ...(built.mutation.restoreKeys ?? [])]);
  const mutation: MutationRecord = {
    ...built.mutation,
    id: tail.id,
    args: mergeExpectedRevision(tail.mutation, built.mutation),
    ...(restoreKeys !== undefined ? { restoreKeys } : {}),
  };
  const patches = built.patches.map((patch) => {
    const earlier = tail.patches.find((candidate) => candidate.key === patch.key);
    if (earlier === undefined) return patch;
    // A row the tail created is still new to the service: keeping `create`
    // keeps it in the projection and sends it whole.
    return {
      ...patch,
      fields: { ...earlier.fields, ...patch.fields },
      create: patch.create || earlier.create,
      restore: patch.restore || earlier.restore,
    };
  });
  return {
    ...built,
    id: tail.id,
    mutation,
    command: commandOf(mutation)!,
    patches,
    baseCursor: tail.baseCursor,
    base: tail.base,
    revisions: tail.revisions,
    dependencies: without([...tail.dependencies, ...built.dependencies]),
    requiredDependencies: without([...tail.requiredDependencies, ...built.requiredDependencies]),
  };
}

const unique = (ids: readonly string[]): string[] => [...new Set(ids)];
