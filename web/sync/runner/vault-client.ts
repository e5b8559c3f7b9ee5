// The requests of the sync runner for one vault: its writer policy, the
// changes after a cursor, paged snapshots, delivering one queued edit, the
// receipt of an edit sent before, and the report of a rejected write. Each carries the account's
// bearer token of the moment and gives up after its deadline; every failure
// reaches the caller as a WorkspaceError whose reason the runner decides on.

import { WorkspaceError } from '../../engine/workspace-error';
import { isObject } from '../../lib/is-object';
import { apiFetchWithTimeout, type ServiceFetch } from '../api-fetch';

/** A request of the runner gives up after this long. */
export const VAULT_REQUEST_TIMEOUT_MS = 10_000;
/** A download (a snapshot page) gives up after this long. */
export const VAULT_DOWNLOAD_TIMEOUT_MS = 60_000;

export interface WriterPolicy {
  protocol: number;
  cutoverId: string;
}

export interface VaultClientOptions {
  vault: { id: string; incarnation: string };
  /** The bearer token of the moment; throws when the account's credential changed. */
  bearer: () => string;
  /** Aborts every request at once (an account change, the runner stopped). */
  signal?: AbortSignal;
  /** Builds the fetch for a deadline (tests may hand their own). */
  fetchWithin?: (timeoutMs: number) => ServiceFetch;
}

const STATUS_REASONS: ReadonlyMap<number, string> = new Map([
  [401, 'unauthenticated'],
  [403, 'forbidden'],
  [404, 'vault_not_found'],
  [408, 'timeout'],
  [410, 'transfer_expired'],
  [426, 'upgrade_required'],
  [429, 'server_error'],
]);

/** What the service answers a delivered edit: its outcome, or the code of its refusal. */
export type RunAnswer = { success: true; essential: unknown; effects?: unknown } | { success: false; errors: { code?: unknown }[] };

/** The outcome the service keeps of an operation it answered before. */
export interface OperationReceipt {
  essential: unknown;
  effects?: unknown;
}

export class VaultClient {
  private readonly options: VaultClientOptions;
  private readonly fetchWithin: (timeoutMs: number) => ServiceFetch;

  constructor(options: VaultClientOptions) {
    this.options = options;
    this.fetchWithin = options.fetchWithin ?? apiFetchWithTimeout;
  }

  writerPolicy(): Promise<WriterPolicy> {
    return this.request('GET', 'writer-policy');
  }

  /** The changes after the cursor, or a whole flat-v1 snapshot when the service asks for a resync. */
  catchup(cursor: number): Promise<unknown> {
    const query = new URLSearchParams({ after: String(cursor), incarnation: this.options.vault.incarnation });
    return this.request('GET', `catchup?${query}`);
  }

  /** Starts a paged snapshot: its descriptor {protocol, kind, token, pages, cursor}. */
  bootstrap(): Promise<unknown> {
    return this.request('POST', 'bootstrap');
  }

  /** One page {data, revisions} of a started snapshot. */
  bootstrapPage(token: string, page: number): Promise<unknown> {
    return this.request('GET', `bootstrap/${encodeURIComponent(token)}/${page}`, VAULT_DOWNLOAD_TIMEOUT_MS);
  }

  /**
   * Delivers one operation request. A refusal the service words as a
   * failure answer (or as a 4xx other than the statuses every request maps)
   * is answered with its code; transport failures throw as for every request.
   */
  run(request: unknown): Promise<RunAnswer> {
    return this.request('POST', 'run', VAULT_REQUEST_TIMEOUT_MS, request, true);
  }

  /** The outcome of an operation sent before, or null when the service has none (it never arrived). */
  async receipt(operationId: string): Promise<OperationReceipt | null> {
    const answer = await this.request<{ receipt?: unknown }>('GET', `receipts/${encodeURIComponent(operationId)}`);
    const { receipt } = answer ?? {};
    return typeof receipt === 'object' && receipt !== null ? (receipt as OperationReceipt) : null;
  }

  /** Sends the diagnostic of one rejected write. */
  async report(diagnostic: unknown): Promise<void> {
    await this.request('POST', 'rejection-reports', VAULT_REQUEST_TIMEOUT_MS, diagnostic);
  }

  private request<T>(method: string, path: string, timeoutMs = VAULT_REQUEST_TIMEOUT_MS, body?: unknown, refusals = false): Promise<T> {
    const { vault, bearer, signal } = this.options;
    return vaultApiRequest<T>(
      { bearer, fetchWithin: this.fetchWithin, ...(signal === undefined ? {} : { signal }) },
      method,
      `/api/vaults/${encodeURIComponent(vault.id)}/${path}`,
      timeoutMs,
      body,
      refusals,
    );
  }
}

/** What one request to the vault endpoints needs: the bearer of the moment, the abort signal, the fetch for a deadline. */
export interface VaultRequestOptions {
  bearer: () => string;
  signal?: AbortSignal;
  fetchWithin: (timeoutMs: number) => ServiceFetch;
}

/**
 * One request to the vault endpoints, with the statuses every such request
 * maps to a reason. With `refusals`, a refusal the service words as a
 * failure answer (a 4xx other than those) is answered as {success: false,
 * errors: [{code}]}; every other failure throws a WorkspaceError.
 */
export async function vaultApiRequest<T>(
  { bearer, signal, fetchWithin }: VaultRequestOptions,
  method: string,
  path: string,
  timeoutMs: number,
  body?: unknown,
  refusals = false,
): Promise<T> {
  if (signal?.aborted) throw abortReason(signal);
  const headers: Record<string, string> = { Authorization: `Bearer ${bearer()}`, Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const init: RequestInit = {
    method,
    headers,
    ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    ...(signal === undefined ? {} : { signal }),
  };
  try {
    const response = await fetchWithin(timeoutMs)(path, init);
    if (!response.ok) {
      const known = STATUS_REASONS.get(response.status) ?? (response.status >= 500 ? 'server_error' : null);
      if (known !== null) throw new WorkspaceError(known);
      const code = refusals ? refusalCode(await response.json().catch(() => null)) : null;
      if (code === null) throw new WorkspaceError('invalid_request');
      return { success: false, errors: [{ code }] } as T;
    }
    return (await response.json()) as T;
  } catch (error) {
    if (error instanceof WorkspaceError) throw error;
    if (signal?.aborted) throw abortReason(signal);
    if (error instanceof DOMException && error.name === 'AbortError') throw new WorkspaceError('timeout');
    if (error instanceof SyntaxError) throw new WorkspaceError('server_error');
    throw new WorkspaceError('offline');
  }
}

/** The code of a failure answer's first error ({success: false, errors: [{code}]}), or null. */
export function refusalCode(body: unknown): string | null {
  const errors = isObject(body) ? body.errors : undefined;
  const code = Array.isArray(errors) && isObject(errors[0]) ? errors[0].code : undefined;
  return typeof code === 'string' && code !== '' ? code : null;
}

function abortReason(signal: AbortSignal): WorkspaceError {
  return signal.reason instanceof WorkspaceError ? signal.reason : new WorkspaceError('account_changed');
}
