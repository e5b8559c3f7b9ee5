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

/** What the account's refusal means, as the end of the user's sentence ("…: " + cause). */
const REFUSAL_CAUSES: Readonly<Record<string, string>> = {
  invalid_name: 'it did not accept the workspace’s name.',
  vault_already_exists: 'it holds this workspace already.',
  identity_collision: 'an item in it has the id of one the account holds already.',
  incomplete_graph: 'some items in it refer to items that are missing.',
  cyclic_dependencies: 'some items in it depend on each other in a circle.',
  non_authoritative_publication: 'this device may not publish this workspace.',
  verification_failed: 'it could not verify what this device sent.',
  invalid_input: 'it could not read what this device sent.',
  invalid_snapshot: 'it could not read what this device sent.',
  snapshot_invalid: 'it could not read what this device sent.',
  invalid_publication: 'it could not read what this device sent.',
  invalid_operation: 'it could not read what this device sent.',
};

/** The cause of the account's refusal in the user's words. */
export const publicationRefusalCause = (code: string): string => REFUSAL_CAUSES[code] ?? 'it did not accept the publication.';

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
