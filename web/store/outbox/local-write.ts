// Every local edit reaches the store here. A local workspace writes its rows
// straight into records; a workspace being published or bound to a vault
// keeps records as the service last confirmed them and queues the edit in the
// outbox instead. Either way the write leaves a replay record under its
// replay key, so a write that arrives twice (a crash replay of the write
// journal, a repeated quick capture) is applied once.

import { wireCommandDigest } from '../../lib/wire-command-encoding';
import type { StorageWrite } from '../../engine/engine-storage';
import type { MutationRecord } from '../../engine/mutation-record';
import type { WorkspaceRow } from '../../engine/record-key';
import type { ByTable } from '../../engine/row-op';
import { randomUuid } from '../../lib/random-uuid';
import { WorkspaceError } from '../../engine/workspace-error';
import type { ServerCommand } from './operation-actions';
import type { OutboxEntry } from './outbox-entry';
import { commandOf, editedKeysOf, queueEdit, queueSlice, type ViewCopy } from './queued-entry';
import { assertOp } from './record-identity';
import { deleteWrite, putWrite, type WorkspaceWrite } from '../backend/workspace-backend';
import { bucketMap, projectRows } from '../projection/workspace-projection';
import { projectionCounterOf } from '../workspace-meta';
import { viewVaultOf, type StoreCore } from '../store-core';
import type { WorkspaceMeta } from '../workspace-meta';

export interface WriteOptions {
  /** A quick-capture submission's id; the replay key before all others. */
  submissionId?: string;
  /** The replay key of a write without a submission (a journal replay). */
  replayId?: string;
  /** The hash the replay record keeps; by default the canonical hash of the rows and the edit. */
  submissionHash?: string;
  /** The action a quick capture creates. */
  actionId?: string;
  /** Commands sent instead of the edit's own (a quick capture). */
  commands?: ServerCommand[];
}

/** The value under replay/<replay key>. */
export interface ReplayRecord {
  hash: string;
  /** The created action of a quick capture, else null. */
  actionId: string | null;
  /** The outbox entry written, or null (a local workspace, nothing queued). */
  operationId: string | null;
}

/**
 * Records the edit; answers the database counter after the commit, and
 * whether anything was committed: an edit made before commits nothing and
 * answers the counter it read.
 */
export async function write(store: StoreCore, byTable: ByTable, mutation?: MutationRecord | null, options: WriteOptions = {}): Promise<StorageWrite> {
  // The caller may go on changing its objects while the change awaits.
  const rows = structuredClone(byTable);
  const edit = mutation == null ? null : structuredClone(mutation);
  const commands = options.commands === undefined ? undefined : structuredClone(options.commands);
  const view = viewCopy(store, rows);
  const command = edit === null ? null : commandOf(edit);
  const replayKey = options.submissionId ?? options.replayId ?? edit?.id ?? randomUuid();
  const hash = options.submissionHash ?? wireCommandDigest({ byTable: rows, mutation: edit });
  const editedKeys = editedKeysOf(rows);
  const capture =
    options.submissionId !== undefined && options.actionId !== undefined && edit?.action === 'createAction'
      ? captureKeys(options.actionId, commands ?? [])
      : null;
  // What the edit touches: its own keys, and what a capture checks.
  const keys = [...new Set([replayKey, ...editedKeys, ...(capture === null ? [] : [capture.actionKey, ...capture.peopleKeys])])];

  let queued: string | null = null;
  let wrote = false;
  let basis = 0;
  const counter = await store.editChange(['replay', 'records', 'revisions'], keys, async (read, meta, outbox) => {
    queued = null;
    wrote = false;
    basis = projectionCounterOf(meta, read);
    const replayed = bucketMap(read, 'replay').get(replayKey);
    if (replayed !== undefined) {
      if ((replayed as Partial<ReplayRecord> | null)?.hash !== hash) throw new WorkspaceError('submission_identity_collision');
      return [];
    }
    const records = bucketMap(read, 'records');
    const revisions = bucketMap(read, 'revisions');
    // Taken before anything is awaited: the index moves on with the store's commits.
    const queue = queueSlice(outbox, editedKeys, commands ?? (command === null ? [] : [command]));
    if (capture !== null) {
      assertCaptureFits(capture, commands ?? [], records, revisions, outbox.touching([capture.actionKey]), outbox.touching(capture.peopleKeys));
    }

    const writes: WorkspaceWrite[] = [];
    if (meta.mode === 'local') {
      for (const [table, operations] of Object.entries(rows)) {
        for (const operation of operations) {
          assertOp(table, operation);
          writes.push(operation.type === 'upsert' ? putWrite('records', operation.key, operation.doc) : deleteWrite('records', operation.key));
        }
      }
    } else {
      if (edit === null || command === null) throw new WorkspaceError('domain_command_required');
      if (meta.mode === 'bound' && !meta.initialized) throw new WorkspaceError('download_required');
      const entry = await queueEdit(
        {
          meta,
          records,
          revisions,
          queue,
          view: viewOfVault(view, meta),
          reference: async (key) => (await store.indexedAt(read, 'references', [key])).get(key),
        },
        { byTable: rows, mutation: edit, command, ...(commands !== undefined ? { commands } : {}) },
      );
      writes.push(putWrite('outbox', entry.id, entry));
      queued = entry.id;
    }
    const replay: ReplayRecord = { hash, actionId: options.actionId ?? null, operationId: queued };
    writes.push(putWrite('replay', replayKey, replay));
    wrote = true;
    return writes;
  });

  if (queued !== null) store.visibleIds.add(queued);
  if (wrote) {
    store.noteWriteBasis(counter, basis);
    store.notify();
  }
  return { counter, committed: wrote };
}

interface CaptureKeys {
  actionKey: string;
  /** The record keys of the people the capture assigns. */
  peopleKeys: string[];
}

function captureKeys(actionId: string, commands: readonly ServerCommand[]): CaptureKeys {
  const peopleKeys = new Set<string>();
  for (const command of commands) {
    const personId = command.input?.personId;
    if (command.action === 'add_assignee_to_action' && typeof personId === 'string') peopleKeys.add(`people/${personId}`);
  }
  return { actionKey: `actions/${actionId}`, peopleKeys: [...peopleKeys] };
}

/**
 * A quick capture may create only an action nobody has yet, and assign only
 * people the workspace shows.
 */
function assertCaptureFits(
  { actionKey }: CaptureKeys,
  commands: readonly ServerCommand[],
  records: ReadonlyMap<string, unknown>,
  revisions: ReadonlyMap<string, unknown>,
  patchingAction: readonly OutboxEntry[],
  patchingPeople: readonly OutboxEntry[],
): void {
  if (records.has(actionKey) || patchingAction.length > 0) throw new WorkspaceError('capture_action_identity_collision');
  const assignees = commands.filter((command) => command.action === 'add_assignee_to_action');
  if (assignees.length === 0) return;
  const people = projectRows(records, revisions, patchingPeople, (key) => key.startsWith('people/'));
  for (const command of assignees) {
    if (!isVisiblePerson(people, command.input?.personId)) throw new WorkspaceError('missing_capture_assignee');
  }
}

/** Whether the projected people rows hold a live one of that id. */
export function isVisiblePerson(people: ReadonlyMap<string, WorkspaceRow>, personId: unknown): boolean {
  if (typeof personId !== 'string') return false;
  const person = people.get(`people/${personId}`);
  return person !== undefined && person.id === personId && person.deleted_at == null;
}

// The parts of the adopted view a write uses, taken before its change: the
// view may be replaced while the change awaits the database.
function viewCopy(store: StoreCore, byTable: ByTable): ViewCopy | null {
  const { view } = store;
  if (view === null) return null;
  const rows = new Map<string, WorkspaceRow>();
  const revisions = new Map<string, unknown>();
  for (const operations of Object.values(byTable)) {
    for (const { key } of operations) {
      const row = view.rows.get(key);
      if (row !== undefined) rows.set(key, structuredClone(row));
      const revision = view.revisions.get(key);
      if (revision !== undefined) revisions.set(key, structuredClone(revision));
    }
  }
  return { cursor: view.cursor, ...(view.vault === undefined ? {} : { vault: view.vault }), rows, revisions, visibleIds: new Set(store.visibleIds) };
}

// A view of another vault than the copy's now (read before a publication was
// activated) says nothing of what the edit is based on: the records and the
// stored cursor do. The edits the engine's tables hold are still the ones it shows.
function viewOfVault(view: ViewCopy | null, meta: WorkspaceMeta): ViewCopy | null {
  if (view === null || view.vault === undefined || view.vault === viewVaultOf(meta)) return view;
  return { cursor: meta.cursor, vault: viewVaultOf(meta), rows: new Map(), revisions: new Map(), visibleIds: view.visibleIds };
}

/** The valid outbox entries in ascending seq. */
export async function pending(store: Pick<StoreCore, 'readEntries'>): Promise<OutboxEntry[]> {
  const { outbox } = await store.readEntries([], []);
  // Copies: the index keeps its entries for later writes.
  return structuredClone(outbox.all());
}

/** The replay record under the id, or null. */
export async function submission(store: Pick<StoreCore, 'database'>, id: string): Promise<ReplayRecord | null> {
  const read = await store.database.readKeys('replay', [id]);
  const found = read.buckets.replay?.find((stored) => stored.key === id);
  return found === undefined ? null : (found.value as ReplayRecord);
}
