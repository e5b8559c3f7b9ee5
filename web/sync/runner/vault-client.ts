// The requests of the sync runner for one vault: its writer policy, the
// changes after a cursor, and paged snapshots. Each carries the account's
// bearer token of the moment and gives up after its deadline; every failure
// reaches the caller as a WorkspaceError whose reason the runner decides on.

import { WorkspaceError } from '../../engine/workspace-error';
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
  [410, 'transfer_expired'],
  [426, 'upgrade_required'],
]);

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

  private async request<T>(method: string, path: string, timeoutMs = VAULT_REQUEST_TIMEOUT_MS): Promise<T> {
    const { vault, bearer, signal } = this.options;
    if (signal?.aborted) throw abortReason(signal);
    const headers = { Authorization: `Bearer ${bearer()}`, Accept: 'application/json' };
    const init: RequestInit = { method, headers, ...(signal === undefined ? {} : { signal }) };
    try {
      const response = await this.fetchWithin(timeoutMs)(`/api/vaults/${encodeURIComponent(vault.id)}/${path}`, init);
      if (!response.ok)
        throw new WorkspaceError(STATUS_REASONS.get(response.status) ?? (response.status >= 500 ? 'server_error' : 'invalid_request'));
      return (await response.json()) as T;
    } catch (error) {
      if (error instanceof WorkspaceError) throw error;
      if (signal?.aborted) throw abortReason(signal);
      if (error instanceof DOMException && error.name === 'AbortError') throw new WorkspaceError('timeout');
      if (error instanceof SyntaxError) throw new WorkspaceError('server_error');
      throw new WorkspaceError('offline');
    }
  }
}

function abortReason(signal: AbortSignal): WorkspaceError {
  return signal.reason instanceof WorkspaceError ? signal.reason : new WorkspaceError('account_changed');
}
