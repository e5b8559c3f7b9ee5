// A service that takes a request and never answers it, for the deadlines of
// the interface's requests: the page's fetch is replaced by one that holds
// every request the test names until its signal aborts (then it rejects with
// an AbortError, as the platform's fetch does) and passes every other request
// to the fetch it replaced. Or one that answers the head (200) at once and
// never sends the body, which breaks off with an AbortError on the abort.
// Pair it with fake timers to reach a deadline without waiting for it.

import { vi } from 'vitest';

export interface HeldRequest {
  address: string;
  init: RequestInit | undefined;
}

/** Whether the request is one the service holds: its address, and for the RPC its action. */
export type HeldMatch = (request: HeldRequest & { action: string | null }) => boolean;

function actionOf(init: RequestInit | undefined): string | null {
  if (typeof init?.body !== 'string') return null;
  try {
    const action: unknown = (JSON.parse(init.body) as { action?: unknown }).action;
    return typeof action === 'string' ? action : null;
  } catch {
    return null;
  }
}

/** Matches requests to a path of the service ("/api/export") or RPC actions ("rpc:delete_own_account"). */
export function heldRequests(...names: string[]): HeldMatch {
  return ({ address, action }) =>
    names.some((name) => (name.startsWith('rpc:') ? action === name.slice(4) : new URL(address).pathname === name));
}

/** How much of its answer the service sends: none of it, or the head without the body. */
export type HeldAnswer = 'nothing' | 'head';

/** Holds the matching requests from now on; answers the requests held so far and the way to put the fetch back. */
export function holdServiceRequests(match: HeldMatch, sent: HeldAnswer = 'nothing'): { held: HeldRequest[]; release(): void } {
  const passed = globalThis.fetch;
  const held: HeldRequest[] = [];
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    const address = input instanceof Request ? input.url : String(input);
    if (!match({ address, init, action: actionOf(init) })) return passed(input, init);
    held.push({ address, init });
    const whenAborted = (abort: (error: DOMException) => void) => {
      const signal = init?.signal;
      const aborted = () => abort(new DOMException('The operation was aborted.', 'AbortError'));
      if (signal?.aborted) aborted();
      signal?.addEventListener('abort', aborted, { once: true });
    };
    if (sent === 'head') {
      const body = new ReadableStream<Uint8Array>({ start: (stream) => whenAborted((error) => stream.error(error)) });
      return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } }));
    }
    return new Promise<Response>((_resolve, reject) => whenAborted(reject));
  });
  return { held, release: () => vi.stubGlobal('fetch', passed) };
}
