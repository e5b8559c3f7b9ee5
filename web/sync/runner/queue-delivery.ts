// The push half of a pass: queued edits one at a time in queue order, each
// with its request fixed once by the store and resent unchanged, then the
// reports of rejected writes. An edit sent before is first asked for by its
// receipt, so an answer lost on the way (or one that came back unusable) is
// recovered instead of applied twice.
//
// Failures: a network reason waits for the edit's back-off; an account
// reason or "stale_worker" ends the pass (nothing more is written for it);
// any other reason isolates the edit and what requires it. Statuses reach
// here as reasons through VaultClient: 401 "unauthenticated", 403
// "forbidden", 404 "vault_not_found", 408 "timeout", 426
// "upgrade_required", 429 and 5xx "server_error", another 4xx the code of
// its failure answer ("invalid_request" without one).

import { WorkspaceError } from '../../engine/workspace-error';
import { canonicalJson } from '../../lib/canonical-json';
import { isObject } from '../../lib/is-object';
import { markSent, prepareDelivery, requestInWireOrder, retryAt } from '../../store/delivery/delivery';
import { OUTCOMES, recordOutcome, type OperationOutcome } from '../../store/delivery/operation-outcome';
import { SYNC_CUTOVER_ID, WRITER_PROTOCOL } from '../../store/network-lease';
import type { OutboxEntry } from '../../store/outbox/outbox-entry';
import { isolate } from '../../store/rejections/rejected-writes';
import { finishRejectionReport, rejectionReports, REPORTS_PER_PASS } from '../../store/rejections/rejection-reports';
import { backoffDelay } from './backoff';
import { endsPass, NETWORK_REASONS } from './failure-reasons';
import type { DeliveryContext } from './delivery-context';
import { refusalCode } from './vault-client';

/** At most this many edits are delivered in one pass. */
export const DELIVERIES_PER_PASS = 8;
/** No edit is started later than this after delivery began. */
export const DELIVERY_WINDOW_MS = 10_000;

/** Delivers up to 8 queued edits, then up to 2 due reports. */
export async function deliverQueue(context: DeliveryContext): Promise<void> {
  const began = context.now();
  const tried = new Set<string>();
  while (tried.size < DELIVERIES_PER_PASS && context.now() - began <= DELIVERY_WINDOW_MS) {
    // The queue's index, not a read of the queue: a pick costs no storage
    // read while this store is the only writer. Its entries are not copied;
    // nothing here changes them.
    const { outbox } = await context.store.readEntries([], []);
    const entry = nextEntry(outbox.all(), tried, context.now());
    context.check();
    if (entry === undefined) break;
    tried.add(entry.id);
    await deliverEntry(context, entry);
  }
  await sendReports(context);
}

/** The first entry in queue order not applied, not tried, due, with no dependency still queued. */
export function nextEntry(entries: readonly OutboxEntry[], tried: ReadonlySet<string>, now: number): OutboxEntry | undefined {
  const queued = new Set(entries.map((entry) => entry.id));
  return entries.find(
    (entry) =>
      entry.status !== 'awaiting-feed' &&
      !tried.has(entry.id) &&
      (entry.retry?.nextAt ?? 0) <= now &&
      !entry.dependencies.some((id) => queued.has(id)),
  );
}

async function deliverEntry(context: DeliveryContext, entry: OutboxEntry): Promise<void> {
  const { store, client, renew, check, changed } = context;
  let attempts = entry.retry?.attempts ?? 0;
  // Preparing and marking an entry move the projection counter without
  // changing a shown row: the engine is handed the counter from before the
  // first of them, so it takes the keys over instead of hydrating in full.
  const before = (await store.readMetadata()).projectionCounter;
  const shown = async (keys: readonly string[]) => {
    const after = (await store.readMetadata()).counter;
    check();
    await changed(keys, before, after);
  };
  const record = async (outcome: OperationOutcome) => {
    const { keys } = await recordOutcome(store, entry.id, outcome, await renew());
    check();
    await shown(keys);
  };
  // Set once the service said it applied the edit: from then on an answer
  // that fails the checks is not grounds to throw the edit away.
  let answered = false;
  try {
    const prepared = await prepareDelivery(store, entry.id, await renew());
    check();
    if (prepared === null) return;
    attempts = prepared.retry?.attempts ?? 0;
    if (prepared.status === 'sent') {
      const receipt = await client.receipt(entry.id);
      check();
      if (receipt !== null) return await record(checkedOutcome(receipt, prepared.request));
    }
    await markSent(store, entry.id, await renew());
    check();
    const answer = await client.run(requestInWireOrder(prepared.request));
    check();
    if (!isObject(answer) || answer.success !== true) throw new WorkspaceError(refusalCode(answer) ?? 'invalid_operation_outcome');
    answered = true;
    await record(checkedOutcome(answer, prepared.request));
  } catch (error) {
    if (!(error instanceof WorkspaceError) || endsPass(error.reason)) throw error;
    // A success whose outcome fails the checks (malformed, another request's
    // hash) counts as an answer lost on the way: the entry stays "sent" and
    // its receipt decides on a later attempt; only a receipt that fails too isolates it.
    const lost = answered && error.reason === 'invalid_operation_outcome';
    if (NETWORK_REASONS.has(error.reason) || lost) {
      await retryAt(store, entry.id, error.reason, context.now() + backoffDelay(attempts + 1), await renew());
      check();
      await shown([]);
      return;
    }
    const { keys } = await isolate(store, entry.id, error.reason, await renew());
    check();
    await shown(keys);
  }
}

/** The outcome of an answer whose essential part is whole, else "invalid_operation_outcome". */
function checkedOutcome(answer: unknown, request: unknown): OperationOutcome {
  const essential = isObject(answer) ? answer.essential : undefined;
  const context = isObject(request) && isObject(request.vault) ? request.vault : {};
  const base = typeof context.base_cursor === 'number' ? context.base_cursor : 0;
  const whole =
    isObject(essential) &&
    essential.protocol === WRITER_PROTOCOL &&
    OUTCOMES.has(essential.outcome) &&
    Number.isSafeInteger(essential.cursor) &&
    (essential.cursor as number) >= base &&
    typeof essential.reason === 'string';
  if (!whole) throw new WorkspaceError('invalid_operation_outcome');
  const effects = (answer as { effects?: unknown }).effects;
  return { essential, ...(effects === undefined ? {} : { effects }) };
}

// The due reports, but those made under another binding, each with the
// incarnation and cutover of now (a report made before the copy was bound has
// no binding and is sent too); a refused one waits for its back-off.
async function sendReports(context: DeliveryContext): Promise<void> {
  const { store, client, binding, check } = context;
  const meta = await store.readMetadata();
  check();
  const scope = { generation: meta.generation, binding: meta.binding };
  const jobs = await rejectionReports(store, context.now(), REPORTS_PER_PASS);
  for (const job of jobs) {
    if (job.binding != null && canonicalJson(job.binding) !== canonicalJson(binding)) continue;
    const diagnostic = { ...job.diagnostic, incarnation: binding.incarnation, cutoverId: meta.cutoverId ?? SYNC_CUTOVER_ID };
    try {
      await client.report(diagnostic);
      check();
      await finishRejectionReport(store, job, scope);
    } catch (error) {
      if (!(error instanceof WorkspaceError) || endsPass(error.reason)) throw error;
      await finishRejectionReport(store, job, scope, context.now() + backoffDelay((job.attempts ?? 0) + 1));
    }
    check();
  }
}
