// A local workspace becomes a vault by publication. The request is frozen in
// a job at the start, so a restart sends the very same request again (the
// service knows it by its operation id) instead of publishing twice. While
// the job lives the copy is "publishing": edits queue with no canonical base,
// and activation gives them the published state as their base.

import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import type { RowsByTable } from '../../engine/engine-storage';
import { WorkspaceError } from '../../engine/workspace-error';
import { isObject } from '../../lib/is-object';
import { randomUuid } from '../../lib/random-uuid';
import { clearWrite, deleteWrite, putWrite, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import { isSequence, type SnapshotPayload } from '../canonical/canonical-shapes';
import { voidEntries } from '../canonical/canonical-queue';
import { checkSnapshotPayload, validateSnapshot } from '../canonical/snapshot-check';
import { canonicalStateWrites } from '../canonical/snapshot-install';
import { cleanupSnapshotStaging } from '../canonical/transfer-staging';
import { SYNC_CUTOVER_ID, WRITER_PROTOCOL } from '../network-lease';
import { outboxEntries, type OutboxEntry } from '../outbox/outbox-entry';
import { commandRevisionTarget, type ServerCommand } from '../outbox/operation-actions';
import { bucketMap, projectRows, rowsByTable } from '../projection/workspace-projection';
import { isolatedEntries, isolationWrites } from '../rejections/rejected-writes';
import type { StoreCore } from '../store-core';
import { META_KEY, parseWorkspaceMeta, type WorkspaceBinding, type WorkspaceMeta } from '../workspace-meta';

export const PUBLICATION_JOB_KEY = 'publication';
/** Why a queued edit could not be moved onto the published state. */
export const PUBLICATION_BASE_UNVERIFIED = 'publication_base_unverified';

export interface PublicationRequest {
  protocol: number;
  cutoverId: string;
  operation_id: string;
  name: string;
  snapshot: { format: 'halvane-snapshot'; version: 2; workspaceId: string; data: RowsByTable };
}

/** The service's answer to a publication, as far as the store reads it. */
export interface PublicationResult {
  id: string;
  incarnation: string;
  cursor: number;
  initialData?: RowsByTable;
  revisions?: unknown[];
  effects?: { casTransitions?: unknown[] };
  [field: string]: unknown;
}

/** The value under jobs/"publication". */
export interface PublicationJob {
  id: string;
  request: PublicationRequest;
  sourceRows: RowsByTable;
  accountId: string;
  generation: string;
  result?: PublicationResult;
  rejected?: string;
}

type Store = Pick<StoreCore, 'change' | 'indexedAt' | 'database' | 'notify'>;

// A damaged job is treated as none: it cannot be resent or activated anyway.
function jobOf(read: WorkspaceReadResult): PublicationJob | null {
  const value = read.buckets.jobs?.find((entry) => entry.key === PUBLICATION_JOB_KEY)?.value;
  if (!isObject(value) || typeof value.id !== 'string' || typeof value.accountId !== 'string' || typeof value.generation !== 'string') return null;
  if (!isObject(value.request) || !isObject(value.sourceRows)) return null;
  return value as unknown as PublicationJob;
}

const jobWrite = (job: PublicationJob): WorkspaceWrite => putWrite('jobs', PUBLICATION_JOB_KEY, job);

/** Freezes the local rows into a publication request, or answers the stored job's request again. */
export async function beginPublication(
  store: Store,
  workspaceId: string,
  accountId: string,
  name: string,
  cutoverId: string = SYNC_CUTOVER_ID,
): Promise<PublicationRequest> {
  return (await beginPublicationJob(store, workspaceId, accountId, name, cutoverId)).request;
}

/**
 * `beginPublication` answering the whole job as it stands after the begin,
 * so the caller need not read the job (the workspace, more than once over)
 * straight back.
 */
export async function beginPublicationJob(
  store: Store,
  workspaceId: string,
  accountId: string,
  name: string,
  cutoverId: string = SYNC_CUTOVER_ID,
): Promise<PublicationJob> {
  let answer: PublicationJob | null = null;
  // A stored job (a publication resumed) is answered without reading the records it froze.
  let withRecords = (await publication(store)) === null;
  for (;;) {
    await store.change(withRecords ? ['records', 'jobs'] : ['jobs'], (read, meta) => beginChange(read, meta));
    if (answer !== null) return answer;
    // The job went away meanwhile: begin afresh, from the records.
    withRecords = true;
  }

  function beginChange(read: WorkspaceReadResult, meta: WorkspaceMeta): WorkspaceWrite[] {
    answer = null;
    const stored = jobOf(read);
    if (stored !== null) {
      if (stored.accountId !== accountId) throw new WorkspaceError('wrong_account');
      answer = stored.generation === meta.generation ? stored : { ...stored, generation: meta.generation };
      return answer === stored ? [] : [jobWrite(answer)];
    }
    if (!withRecords) return [];
    if (meta.mode !== 'local') throw new WorkspaceError('already_remote_bound');
    // A local copy has no queue: its records are its projection.
    const rows = rowsByTable(bucketMap(read, 'records') as Map<string, WorkspaceRow>);
    const id = randomUuid();
    const request: PublicationRequest = {
      protocol: WRITER_PROTOCOL,
      cutoverId,
      operation_id: id,
      name,
      snapshot: { format: 'halvane-snapshot', version: 2, workspaceId, data: rows },
    };
    answer = { id, request, sourceRows: rows, accountId, generation: meta.generation };
    meta.mode = 'publishing';
    return [jobWrite(answer)];
  }
}

/** The stored publication job, or null. */
export async function publication(store: Pick<StoreCore, 'database'>): Promise<PublicationJob | null> {
  return jobOf(await store.database.readKeys('jobs', [PUBLICATION_JOB_KEY]));
}

// The job a worker's report belongs to: the current generation's, of the operation it sent.
function reportedJob(read: WorkspaceReadResult, meta: WorkspaceMeta, operationId: string): PublicationJob {
  const job = jobOf(read);
  if (job === null) throw new WorkspaceError('publication_missing');
  if (job.generation !== meta.generation || job.id !== operationId) throw new WorkspaceError('stale_worker');
  return job;
}

/** Keeps the service's answer to the publication. */
export async function savePublicationOutcome(store: Store, result: PublicationResult, operationId: string): Promise<void> {
  await store.change(['jobs'], (read, meta) => {
    const job = reportedJob(read, meta, operationId);
    return [jobWrite({ ...job, result })];
  });
}

/** Keeps the service's refusal of the publication. */
export async function savePublicationRejection(store: Store, reason: string, operationId: string): Promise<void> {
  if (typeof reason !== 'string' || reason === '') throw new WorkspaceError('invalid_publication_rejection');
  await store.change(['jobs'], (read, meta) => {
    const job = reportedJob(read, meta, operationId);
    if (job.result !== undefined) throw new WorkspaceError('publication_already_applied');
    return [jobWrite({ ...job, rejected: reason })];
  });
  store.notify();
}

/** Turns a refused publication back into a local workspace, its queued edits folded into the records. */
export async function cancelPublication(store: Store): Promise<void> {
  await foldBack(store, (read, meta) => {
    const job = jobOf(read);
    if (meta.mode !== 'publishing' || job === null) throw new WorkspaceError('publication_missing');
    // Sent without an answer, the vault may exist: only a refusal is known to have made nothing.
    if (job.rejected === undefined || job.result !== undefined) throw new WorkspaceError('publication_outcome_uncertain');
  });
}

/** Whether the copy is being published under a job that cannot be read (damaged, or gone): its outcome is unknown. */
export async function publicationDamaged(store: Pick<StoreCore, 'database'>): Promise<boolean> {
  const read = await store.database.read(['meta', 'jobs']);
  return parseWorkspaceMeta(read).mode === 'publishing' && jobOf(read) === null;
}

/**
 * Keeps a copy local whose publication job cannot be read, its queued
 * edits folded into the records as `cancelPublication` does. Nobody can
 * tell whether the publication reached the account; the user chose to keep
 * the workspace here all the same (a vault it made stays a workspace of its
 * own there).
 */
export async function keepDamagedPublicationLocal(store: Store): Promise<void> {
  await foldBack(store, (read, meta) => {
    if (meta.mode !== 'publishing') throw new WorkspaceError('publication_missing');
    if (jobOf(read) !== null) throw new WorkspaceError('publication_not_damaged');
  });
}

/**
 * Keeps a copy local whose publication reached the account (its job holds
 * the service's answer) but whose first snapshot never passed its check, so
 * it cannot be activated; its queued edits fold into the records as
 * `cancelPublication` does. The vault the publication made stays in the
 * account as a workspace of its own.
 */
export async function keepUncheckedPublicationLocal(store: Store): Promise<void> {
  await foldBack(store, (read, meta) => {
    const job = jobOf(read);
    if (meta.mode !== 'publishing' || job === null) throw new WorkspaceError('publication_missing');
    if (job.result === undefined) throw new WorkspaceError('publication_outcome_uncertain');
  });
}

// The copy local again: the queued edits laid over the records, the job and
// everything of the vault it was meant for gone.
async function foldBack(store: Store, check: (read: WorkspaceReadResult, meta: WorkspaceMeta) => void): Promise<void> {
  await store.change(['jobs', 'records', 'revisions', 'outbox'], (read, meta) => {
    check(read, meta);
    const rows = projectRows(bucketMap(read, 'records'), bucketMap(read, 'revisions'), outboxEntries(read));
    const writes: WorkspaceWrite[] = [clearWrite('records'), clearWrite('revisions'), clearWrite('outbox')];
    for (const [key, row] of rows) writes.push(putWrite('records', key, row));
    writes.push(deleteWrite('jobs', PUBLICATION_JOB_KEY));
    Object.assign(meta, {
      mode: 'local',
      binding: null,
      intent: 'off',
      cursor: 0,
      initialized: true,
      generation: randomUuid(),
      lease: null,
      repairRequested: false,
    } satisfies Partial<WorkspaceMeta>);
    return writes;
  });
  store.notify();
}

/** Makes the downloaded first snapshot of the new vault the canonical state and binds the copy to it. */
export async function activatePublication(store: Store, snapshot: unknown): Promise<number> {
  const flat = isObject(snapshot) && 'format' in snapshot;
  if (!flat) validateSnapshot(snapshot);
  const { cursor, data, revisions } = snapshot as SnapshotPayload;
  let generation = '';
  const counter = await store.change(['jobs', 'outbox'], (read, meta) => {
    const job = jobOf(read);
    // Checked against the job this change reads: the check has no effect, so a retry may run it again.
    if (flat) {
      if (job === null || !isObject(job.result)) throw new WorkspaceError('publication_missing');
      checkSnapshotPayload(snapshot, { id: job.result.id, incarnation: job.result.incarnation, accountId: job.accountId });
    }
    if (job !== null && job.generation !== meta.generation) throw new WorkspaceError('stale_worker');
    const result = job?.result;
    if (
      job === null ||
      !isObject(result) ||
      !isSequence(result.cursor) ||
      cursor.id !== result.id ||
      cursor.incarnation !== result.incarnation ||
      cursor.seq < result.cursor
    ) {
      throw new WorkspaceError('invalid_publication_snapshot');
    }

    const { writes, deleted } = canonicalStateWrites({ data, revisions });
    const binding: WorkspaceBinding = { id: result.id, incarnation: result.incarnation, accountId: job.accountId };
    generation = randomUuid();
    Object.assign(meta, {
      binding,
      mode: 'bound',
      intent: 'on',
      cutoverId: job.request.cutoverId,
      cursor: cursor.seq,
      initialized: true,
      generation,
      lease: null,
      repairRequested: false,
    } satisfies Partial<WorkspaceMeta>);

    const entries = outboxEntries(read);
    const voided = new Set(voidEntries(entries, deleted));
    for (const id of voided) writes.push(deleteWrite('outbox', id));
    // Isolation must not take along an entry the new state has already made
    // void, and its reports belong to the vault this commit binds: the
    // runner sends only the reports of the current binding.
    const rebaseRead: WorkspaceReadResult = {
      ...read,
      buckets: {
        ...read.buckets,
        meta: [{ key: META_KEY, value: meta }],
        outbox: (read.buckets.outbox ?? []).filter((stored) => !voided.has(stored.key)),
      },
    };
    writes.push(
      ...rebaseQueue(
        rebaseRead,
        job,
        result,
        entries.filter((entry) => !voided.has(entry.id)),
      ),
    );
    writes.push(deleteWrite('jobs', PUBLICATION_JOB_KEY));
    return writes;
  });
  // No lease can exist before a binding, so the bootstrap's pages were staged without a token.
  await cleanupSnapshotStaging(store, null, generation).catch(() => undefined);
  store.notify();
  return counter;
}

// The result's revision transitions as a rebase reads them: any with a text
// table, key, field and `after`, whatever its `before` (delivery's own
// reading also asks `before` to be a text or null: it follows chains).
function publishedRevisions(result: PublicationResult): { table: string; key: string; field: string; after: string }[] {
  const list = isObject(result.effects) && Array.isArray(result.effects.casTransitions) ? result.effects.casTransitions : [];
  return list.filter(
    (transition): transition is { table: string; key: string; field: string; after: string } =>
      isObject(transition) &&
      typeof transition.table === 'string' &&
      typeof transition.key === 'string' &&
      typeof transition.field === 'string' &&
      typeof transition.after === 'string',
  );
}

/** Record key to row, of rows as the service or the job holds them; rows without an identity are left out. */
function rowsByKey(tables: unknown): Map<string, WorkspaceRow> {
  const rows = new Map<string, WorkspaceRow>();
  if (!isObject(tables)) return rows;
  for (const [table, list] of Object.entries(tables)) {
    if (!Array.isArray(list)) continue;
    for (const row of list) {
      if (!isObject(row)) continue;
      try {
        rows.set(recordKey(table, row), row);
      } catch {
        // Not a row this store could key; nothing can be based on it.
      }
    }
  }
  return rows;
}

// A command whose input a rebase may set the expected revision of.
const commandCopy = (command: ServerCommand): ServerCommand => (command.input === undefined ? { ...command } : { ...command, input: { ...command.input } });

/**
 * The writes that move the queued entries onto the published state: each
 * gets the result's cursor as its base, the published rows as its base rows
 * and the published revision of what it guards. An entry whose guarded
 * revision cannot be told is isolated with everything that requires it.
 */
function rebaseQueue(read: WorkspaceReadResult, job: PublicationJob, result: PublicationResult, entries: readonly OutboxEntry[]): WorkspaceWrite[] {
  const published = rowsByKey(result.initialData);
  const source = rowsByKey(job.sourceRows);
  // The result's revisions by record key, each with its place in the result's order.
  const revisionsByKey = new Map<string, [number, unknown][]>();
  (Array.isArray(result.revisions) ? result.revisions : []).forEach((revision, index) => {
    if (!isObject(revision)) return;
    const key = `${revision.table}/${revision.key}`;
    const list = revisionsByKey.get(key);
    if (list === undefined) revisionsByKey.set(key, [[index, revision]]);
    else list.push([index, revision]);
  });
  const transitions = publishedRevisions(result);
  const initialRows = isObject(result.initialData) ? result.initialData : {};

  const revisionOf = (command: ServerCommand): string | null => {
    const target = commandRevisionTarget(command);
    if (target === null) return null;
    const transition = transitions.find(
      (candidate) => candidate.table === target.table && candidate.key === target.key && candidate.field === target.field,
    );
    if (transition !== undefined) return transition.after;
    const rows = initialRows[target.table];
    const row = Array.isArray(rows) ? rows.find((candidate) => isObject(candidate) && String(candidate.id) === target.key) : undefined;
    const field = isObject(row) ? row[target.field] : undefined;
    return typeof field === 'string' ? field : null;
  };

  // Later isolations may take earlier copies along, so copies are put only at the end.
  const isolated = new Set<string>();
  const copies: OutboxEntry[] = [];
  const writes: WorkspaceWrite[] = [];
  for (const entry of entries) {
    if (isolated.has(entry.id)) continue;
    // The parts a rebase changes are made anew; the rest is shared with the read, which nothing changes.
    const copy: OutboxEntry = { ...entry, command: commandCopy(entry.command) };
    if (entry.commands !== undefined) copy.commands = entry.commands.map(commandCopy);
    copy.baseCursor = result.cursor;
    copy.publicationId = job.id;
    const base: Record<string, WorkspaceRow | null> = {};
    for (const key of Object.keys(entry.base)) base[key] = published.get(key) ?? source.get(key) ?? null;
    copy.base = base;
    copy.revisions = Object.keys(base)
      .flatMap((key) => revisionsByKey.get(key) ?? [])
      .sort(([a], [b]) => a - b)
      .map(([, revision]) => revision) as OutboxEntry['revisions'];

    let rebased = true;
    for (const command of [copy.command, ...(copy.commands ?? [])]) {
      if (typeof command.input?.expectedRevision !== 'string') continue;
      const revision = revisionOf(command);
      if (revision === null) {
        rebased = false;
        break;
      }
      const target = commandRevisionTarget(command)!;
      const targetKey = `${target.table}/${target.key}`;
      const row = base[targetKey];
      if (row != null) base[targetKey] = { ...row, [target.field]: revision };
      command.input.expectedRevision = revision;
    }
    if (rebased) {
      copies.push(copy);
      continue;
    }
    const moved = isolationWrites(read, entry, PUBLICATION_BASE_UNVERIFIED, true);
    for (const taken of isolatedEntries(moved)) isolated.add(taken.id);
    writes.push(...moved);
  }
  for (const copy of copies) if (!isolated.has(copy.id)) writes.push(putWrite('outbox', copy.id, copy));
  return writes;
}
