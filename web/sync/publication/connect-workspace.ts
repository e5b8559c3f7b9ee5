// Connecting a workspace copy to the account. A bound copy only has sync
// switched on again. A local one is published: its rows are frozen into a
// job first (so a restart sends the very same request), the request is sent
// unless the job already holds the service's answer, and the new vault's
// first snapshot is downloaded and made the copy's canonical state; the
// edits queued meanwhile move onto it. Only then does the catalog entry name
// the vault: a crash in between leaves a bound copy under an entry without
// it, which the next connect finishes.
//
// Every await is followed by the account's fence: a sign-out or an account
// change stops the work without another write, and so does the owner's
// signal (the session ended).

import { WorkspaceError } from '../../engine/workspace-error';
import { eitherSignal } from '../../lib/either-signal';
import { setIntent, WRITER_PROTOCOL } from '../../store/network-lease';
import {
  activatePublication,
  beginPublicationJob,
  savePublicationOutcome,
  savePublicationRejection,
} from '../../store/publication/workspace-publication';
import type { WorkspaceBinding } from '../../store/workspace-meta';
import type { ServiceFetch } from '../api-fetch';
import { withPublishedEntry } from '../catalog/publication-entry';
import { updateWorkspaceCatalog, workspaceEntry } from '../catalog/workspace-catalog';
import type { RunnerStore } from '../runner/delivery-context';
import { readSnapshotTransfer, usingStagedSnapshot } from '../runner/transfer-reader';
import { VaultClient } from '../runner/vault-client';
import { attachFinished } from '../session/attach-finished';
import type { SessionAccount } from '../session/session-account';
import { PUBLICATION_REFUSALS, sendPublication } from './publication-request';

export interface ConnectOptions {
  store: RunnerStore;
  workspaceId: string;
  /** The vault's name, for a copy not published yet. */
  name: string;
  accountId: string;
  account: Pick<SessionAccount, 'fenceAccountWork' | 'stopAwaitingAttach'>;
  fetchWithin?: (timeoutMs: number) => ServiceFetch;
  /** Ends the work (its owner closed; aborted with a WorkspaceError, "stale_worker"): nothing more is written after the step under way. */
  signal?: AbortSignal;
}

/** The detail of the WorkspaceError of a publication the service refused (its reason is the service's code). */
export const PUBLICATION_REFUSED = 'publication_refused';

/** Whether the error is the service's refusal of the publication, kept with its job. */
export const isPublicationRefusal = (error: unknown): error is WorkspaceError =>
  error instanceof WorkspaceError && error.detail === PUBLICATION_REFUSED;

/**
 * Binds the copy to a vault of the account (publishing it when it has none)
 * and answers the binding. A refusal of the service is kept with the job and
 * thrown as its reason; so is a refusal kept by an earlier attempt.
 */
export async function connectWorkspace(options: ConnectOptions): Promise<WorkspaceBinding> {
  const { store, workspaceId, accountId } = options;
  const meta = await store.readMetadata();
  if (meta.mode === 'bound' && meta.binding != null) {
    if (meta.binding.accountId !== accountId) throw new WorkspaceError('wrong_account');
    if (meta.intent !== 'on') await setIntent(store, 'on');
    await recordPublished(workspaceId, meta.binding, options.account);
    return meta.binding;
  }
  const binding = await publish(options);
  await recordPublished(workspaceId, binding, options.account);
  return binding;
}

async function publish({ store, workspaceId, name, accountId, account, fetchWithin, signal: stopper }: ConnectOptions): Promise<WorkspaceBinding> {
  const accountFence = account.fenceAccountWork(accountId);
  const stopped = stopper ?? new AbortController().signal;
  const { signal, release } = eitherSignal(accountFence.signal, stopped);
  const fence = {
    check() {
      if (stopped.aborted) throw new WorkspaceError('stale_worker');
      return accountFence.check();
    },
  };
  const bearer = () => fence.check().token;
  const transport = { bearer, signal, ...(fetchWithin === undefined ? {} : { fetchWithin }) };
  try {
    fence.check();
    // The job as the begin left it: the stored one again after a restart, with its answer if it has one.
    const job = await beginPublicationJob(store, workspaceId, accountId, name);
    const { request } = job;
    fence.check();
    if (job.rejected !== undefined) throw new WorkspaceError(job.rejected, PUBLICATION_REFUSED);
    let { result } = job;
    if (result === undefined) {
      const answer = await sendPublication(request, transport);
      fence.check();
      if (answer.kind === 'refused') {
        // A refusal is final only when the service says the request itself is refused.
        if (!PUBLICATION_REFUSALS.has(answer.code)) throw new WorkspaceError(answer.code);
        await savePublicationRejection(store, answer.code, job.id);
        throw new WorkspaceError(answer.code, PUBLICATION_REFUSED);
      }
      await savePublicationOutcome(store, answer.result, job.id);
      fence.check();
      result = answer.result;
    }
    const binding: WorkspaceBinding = { id: result.id, incarnation: result.incarnation, accountId };
    const client = new VaultClient({ vault: binding, ...transport });
    const policy = await client.writerPolicy();
    fence.check();
    if (policy?.protocol !== WRITER_PROTOCOL || policy.cutoverId !== request.cutoverId) throw new WorkspaceError('upgrade_required');
    // No lease exists before the copy is bound: the pages are staged without a token, and activation removes them.
    const renew = async () => {
      fence.check();
      return null;
    };
    const snapshot = await readSnapshotTransfer({ store, client, binding, renew });
    fence.check();
    // Pages that fail the snapshot's check here go as they do for a download: the next attempt asks for fresh ones.
    await usingStagedSnapshot({ store, binding, renew }, () => activatePublication(store, snapshot));
    return binding;
  } finally {
    accountFence.release();
    release();
  }
}

// The catalog entry names the vault; the first time it does, the attach of
// this device is over, which the account is told once.
async function recordPublished(workspaceId: string, binding: WorkspaceBinding, account: ConnectOptions['account']): Promise<void> {
  let written = false;
  await updateWorkspaceCatalog((catalog) => {
    const entry = workspaceEntry(catalog, workspaceId);
    const recorded = entry?.vault?.remote;
    written = entry?.vault != null && (recorded?.id !== binding.id || recorded.incarnation !== binding.incarnation);
    return written ? withPublishedEntry(catalog, workspaceId, binding) : catalog;
  });
  if (written) void attachFinished(binding.accountId, account);
}
