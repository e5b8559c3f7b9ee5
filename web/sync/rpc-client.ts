// The service's RPC endpoint: one POST per action. A reply with a success
// status is handed back as the service wrote it; any other status becomes the
// one `network_error` reply every caller already knows how to read. A request
// that gets no answer at all rejects, as the fetch did.

import { apiFetch, type ServiceFetch } from './api-fetch';

export const RPC_PATH = '/api/rpc/run';

export interface RpcRequest {
  action: string;
  identity?: string;
  input?: Record<string, unknown>;
  fields?: readonly string[];
  metadataFields?: readonly string[];
}

export interface RpcError {
  type?: string;
  message?: string;
  shortMessage?: string;
  vars?: Record<string, unknown>;
  fields?: unknown[];
  path?: unknown[];
  details?: Record<string, unknown>;
}

export interface RpcReply<Data = unknown, Metadata = Record<string, unknown>> {
  success: boolean;
  data?: Data;
  metadata?: Metadata;
  errors?: RpcError[];
}

export interface RpcOptions {
  /** Added to the request, for instance `Authorization: Bearer …`. */
  headers?: Record<string, string>;
}

// Only the keys a caller gave are sent, in this order.
const REQUEST_KEYS = ['identity', 'input', 'fields', 'metadataFields'] as const;

export class RpcClient {
  constructor(
    readonly path: string = RPC_PATH,
    private readonly send: ServiceFetch = apiFetch,
  ) {}

  async run<Data = unknown, Metadata = Record<string, unknown>>(request: RpcRequest, options: RpcOptions = {}): Promise<RpcReply<Data, Metadata>> {
    const body: Record<string, unknown> = { action: request.action };
    for (const key of REQUEST_KEYS) if (request[key] !== undefined) body[key] = request[key];
    const response = await this.send(this.path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...options.headers },
      body: JSON.stringify(body),
    });
    if (!response.ok) {
      void response.body?.cancel().catch(() => {});
      return networkErrorReply(response.status, response.statusText);
    }
    let reply: unknown;
    try {
      reply = await response.json();
    } catch {
      // The web view's own parse error means nothing to the user.
      return unreadableReply();
    }
    if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return unreadableReply();
    return reply as RpcReply<Data, Metadata>;
  }
}

/** The error `type` of a reply that is no JSON object. */
export const UNREADABLE_REPLY = 'unreadable_reply';
const UNREADABLE_REPLY_TEXT = 'The Halvane service sent a reply this app could not read. Nothing was changed; try again later.';

function unreadableReply(): RpcReply<never, never> {
  return {
    success: false,
    errors: [{ type: UNREADABLE_REPLY, message: UNREADABLE_REPLY_TEXT, shortMessage: 'Unreadable reply', fields: [], path: [] }],
  };
}

export function networkErrorReply(statusCode: number, statusText: string): RpcReply<never, never> {
  return {
    success: false,
    errors: [
      {
        type: 'network_error',
        message: `Network request failed: ${statusText}`,
        shortMessage: 'Network error',
        vars: { statusCode, statusText },
        fields: [],
        path: [],
        details: { statusCode },
      },
    ],
  };
}

const PLACEHOLDER = /%\{([^{}]+)\}/g;

/**
 * The first error's message with each "%{name}" replaced by that name's value
 * in its `vars`. Half a sentence is worse than a general one, so a placeholder
 * without a value gives the whole fallback.
 */
export function firstErrorMessage(errors: readonly RpcError[] | undefined | null, fallback: string): string {
  const first = errors?.[0];
  const message = first?.message;
  if (typeof message !== 'string' || message === '') return fallback;
  let complete = true;
  const text = message.replace(PLACEHOLDER, (_placeholder, name: string) => {
    const value = first?.vars?.[name];
    if (value === undefined || value === null) {
      complete = false;
      return '';
    }
    return String(value);
  });
  return complete ? text : fallback;
}
