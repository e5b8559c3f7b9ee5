// A small diagnostic for each isolated write, queued as a job that the sync
// runner sends to the service until the service accepts it. The diagnostic
// carries only values from fixed vocabularies (or checked forms), so nothing
// the user typed and no identifier of another kind can leave in it.

import { canonicalJson } from '../../lib/canonical-json';
import { randomUuid } from '../../lib/random-uuid';
import { WorkspaceError } from '../../engine/workspace-error';
import { SYNC_CUTOVER_ID, WRITER_PROTOCOL } from '../network-lease';
import { KNOWN_SERVER_ACTIONS } from '../outbox/operation-actions';
import { deleteWrite, putWrite, type WorkspaceReadResult, type WorkspaceWrite } from '../backend/workspace-backend';
import type { StoreCore } from '../store-core';
import { parseWorkspaceMeta, type WorkspaceBinding, type WorkspaceMeta } from '../workspace-meta';
import { isObject } from '../../lib/is-object';

export const REJECTION_JOB_KIND = 'write-rejection';
const JOB_PREFIX = 'rejection:';
/** How many due reports are handed out at a time by default. */
export const REPORTS_PER_PASS = 2;

/** Reasons reported as they are; any other is reported as "other". */
export const KNOWN_REJECTION_REASONS: ReadonlySet<string> = new Set([
  'invalid_request',
  'invalid_group',
  'invalid_operation',
  'invalid_cursor',
  'invalid_vault_context',
  'invalid_item',
  'invalid_item_command',
  'unsupported_item_command',
  'unsupported_vault_action',
  'action_rejected',
  'server_error',
  'operation_hash_mismatch',
  'invalid_operation_receipt',
  'missing_revision_or_operation',
  'unknown_mutation_base',
  'incomplete_graph',
  'cyclic_dependencies',
  'identity_collision',
  'revision_conflict',
  'stale_item_revision',
  'stale_cursor',
  'deleted',
  'prerequisite_not_applied',
  'legacy_order_unknown',
  'vault_not_found',
  'wrong_incarnation',
  'vault_read_only',
  'unauthenticated',
  'unauthorized',
  'forbidden',
  'device_revoked',
  'membership_revoked',
  'upgrade_required',
  'account_detached',
  'invalid_cutover',
  'onboarding_base_unknown',
  'onboarding_order_unknown',
  'item_identity_collision',
  'newer_server_item',
  'newer_onboarding_namespace',
  'invalid_publication',
  'vault_already_exists',
  'non_authoritative_publication',
  'verification_failed',
  'invalid_name',
  'invalid_operation_outcome',
  'unknown_operation_base',
  'unknown_cas_target',
  'dependency_not_applied',
  'dependency_revision_changed',
  'normalization_identity_unverified',
  'normalization_prepared_request',
  'normalization_base_unverified',
  'publication_base_unverified',
  'malformed_operation',
  'invalid_local_operation',
  'invalid_input',
]);

export interface WriteRejectionReport {
  protocol: number;
  cutoverId: string;
  incarnation: string;
  operation_id: string;
  action: string;
  reason: string;
  request_hash?: string;
}

export interface RejectionJob {
  /** "rejection:" and the operation id; also the job's key in jobs. */
  key: string;
  kind: typeof REJECTION_JOB_KIND;
  /** The binding the report belongs to; a job of another binding is never sent. */
  binding: WorkspaceBinding | null;
  diagnostic: WriteRejectionReport;
  attempts: number;
  nextAt: number;
}

/** What the runner read when it sent the report; the job is finished only while both still hold. */
export interface ReportScope {
  generation: string;
  binding: WorkspaceBinding | null;
}

const CANONICAL_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const REQUEST_HASH = /^[0-9a-f]{64}$/;

/** The diagnostic of one rejected write, every field checked or replaced. */
export function writeRejectionReport(
  meta: Pick<WorkspaceMeta, 'cutoverId' | 'binding'>,
  operationId: unknown,
  action: unknown,
  reason: unknown,
  hash: unknown,
): WriteRejectionReport {
  const report: WriteRejectionReport = {
    protocol: WRITER_PROTOCOL,
    cutoverId: meta.cutoverId ?? SYNC_CUTOVER_ID,
    incarnation: meta.binding?.incarnation ?? '',
    operation_id: typeof operationId === 'string' && CANONICAL_UUID.test(operationId) ? operationId : randomUuid(),
    action: typeof action === 'string' && KNOWN_SERVER_ACTIONS.has(action) ? action : 'unknown',
    reason: typeof reason === 'string' && KNOWN_REJECTION_REASONS.has(reason) ? reason : 'other',
  };
  if (typeof hash === 'string' && REQUEST_HASH.test(hash)) report.request_hash = hash;
  return report;
}

/**
 * The put of the report job of an operation, from the meta record of the
 * read. The job is keyed by the operation id as given, even when the
 * diagnostic had to carry a fresh UUID instead.
 */
export function rejectionJobWrite(read: WorkspaceReadResult, operationId: string, action: unknown, reason: unknown, hash: unknown): WorkspaceWrite {
  const meta = parseWorkspaceMeta(read);
  const key = JOB_PREFIX + operationId;
  const job: RejectionJob = {
    key,
    kind: REJECTION_JOB_KIND,
    binding: meta.binding,
    diagnostic: writeRejectionReport(meta, operationId, action, reason, hash),
    attempts: 0,
    nextAt: 0,
  };
  return putWrite('jobs', key, job);
}

/** The report jobs due at now, in key order, at most limit. */
export async function rejectionReports(
  store: Pick<StoreCore, 'database'>,
  now: number = Date.now(),
  limit: number = REPORTS_PER_PASS,
): Promise<RejectionJob[]> {
  const read = await store.database.read(['jobs']);
  const due = (read.buckets.jobs ?? [])
    .map((stored) => stored.value)
    .filter(
      (job): job is RejectionJob =>
        isObject(job) &&
        job.kind === REJECTION_JOB_KIND &&
        typeof job.key === 'string' &&
        isObject(job.diagnostic) &&
        job.diagnostic.protocol === WRITER_PROTOCOL &&
        typeof job.nextAt === 'number' &&
        job.nextAt <= now,
    );
  return due.slice(0, Math.max(0, limit));
}

/**
 * Ends a report job the service accepted (no next time), or postpones it.
 * Refused with "stale_worker" once the generation or the binding moved on; a
 * job that is gone or was replaced meanwhile is left alone.
 */
export async function finishRejectionReport(
  store: Pick<StoreCore, 'change' | 'indexedAt'>,
  job: Pick<RejectionJob, 'key' | 'diagnostic'>,
  scope: ReportScope,
  nextAt?: number,
): Promise<void> {
  await store.change(['meta'], async (read, meta) => {
    if (meta.generation !== scope.generation || canonicalJson(meta.binding) !== canonicalJson(scope.binding)) {
      throw new WorkspaceError('stale_worker');
    }
    const stored = (await store.indexedAt(read, 'jobs', [job.key])).get(job.key);
    if (!isObject(stored) || stored.kind !== REJECTION_JOB_KIND || !isObject(stored.diagnostic)) return [];
    if (stored.diagnostic.operation_id !== job.diagnostic?.operation_id) return [];
    if (nextAt === undefined) return [deleteWrite('jobs', job.key)];
    const attempts = typeof stored.attempts === 'number' ? stored.attempts : 0;
    return [putWrite('jobs', job.key, { ...stored, attempts: attempts + 1, nextAt })];
  });
}
