// Sending a frozen publication request to the service. The service knows the
// request by its operation id, so sending it again (after a lost answer or a
// restart) answers the same result instead of making a second vault.

import { WorkspaceError } from '../../engine/workspace-error';
import { isObject } from '../../lib/is-object';
import type { PublicationRequest, PublicationResult } from '../../store/publication/workspace-publication';
import { apiFetchWithTimeout, type ServiceFetch } from '../api-fetch';
import { refusalCode, vaultApiRequest } from '../runner/vault-client';

/** Where a new vault is published. */
export const PUBLICATION_PATH = '/api/vaults';
/** A publication carries the whole workspace: it gets a download's time, not a request's. */
export const PUBLICATION_TIMEOUT_MS = 60_000;

/** The service's refusals of a publication: the request will never be accepted as it is. */
export const PUBLICATION_REFUSALS: ReadonlySet<string> = new Set([
  'publication_rejected',
  'invalid_input',
  'invalid_snapshot',
  'snapshot_invalid',
  'invalid_name',
  'invalid_publication',
  'incomplete_graph',
  'cyclic_dependencies',
  'non_authoritative_publication',
  'identity_collision',
  'vault_already_exists',
  'verification_failed',
  'invalid_operation',
]);

export type PublicationAnswer = { kind: 'published'; result: PublicationResult } | { kind: 'refused'; code: string };

export interface PublicationSendOptions {
  bearer: () => string;
  signal?: AbortSignal;
  fetchWithin?: (timeoutMs: number) => ServiceFetch;
}

type Reply = { success?: unknown; result?: unknown; errors?: { code?: unknown }[] };

/**
 * Sends the request: answers the new vault's result or the service's
 * refusal code; a transport failure, or an answer that is neither, throws a
 * WorkspaceError (the vault may exist: only the same request may follow).
 */
export async function sendPublication(request: PublicationRequest, options: PublicationSendOptions): Promise<PublicationAnswer> {
  const reply = await vaultApiRequest<Reply | null>(
    { bearer: options.bearer, fetchWithin: options.fetchWithin ?? apiFetchWithTimeout, ...(options.signal ? { signal: options.signal } : {}) },
    'POST',
    PUBLICATION_PATH,
    PUBLICATION_TIMEOUT_MS,
    request,
    true,
  );
  if (!isObject(reply)) throw new WorkspaceError('server_error');
  if (reply.success === true && isPublicationResult(reply.result)) return { kind: 'published', result: reply.result };
  const code = refusalCode(reply);
  if (reply.success === false && code !== null) return { kind: 'refused', code };
  throw new WorkspaceError('server_error');
}

function isPublicationResult(value: unknown): value is PublicationResult {
  return (
    isObject(value) &&
    typeof value.id === 'string' &&
    value.id !== '' &&
    typeof value.incarnation === 'string' &&
    value.incarnation !== '' &&
    Number.isSafeInteger(value.cursor) &&
    (value.cursor as number) >= 0
  );
}
