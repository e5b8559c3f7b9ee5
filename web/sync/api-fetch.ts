// Requests to the service. `apiFetch` is the platform's fetch with the service
// origin put in front of a path: it answers every response whatever its status,
// rejects only when no answer came, and neither times out nor retries, so each
// caller decides how long it may wait.

import { API_URL } from './service-origin';

/** A request to the service: a path ("/api/…") is appended to the service origin. */
export type ServiceFetch = (path: string, init?: RequestInit) => Promise<Response>;

/**
 * A small request and its answer (sign-out, the device session, the account
 * details, the device list and its actions, the entry screen's lists) give up
 * after this long.
 */
export const SERVICE_REQUEST_TIMEOUT_MS = 5_000;

export function apiFetch(path: RequestInfo | URL, options?: RequestInit): Promise<Response> {
  const address = typeof path === 'string' && path.startsWith('/') ? API_URL + path : path;
  return fetch(address, options);
}

/**
 * `apiFetch` under a deadline for the whole exchange, body included: past it
 * the request is aborted and the call (or the body read) rejects with an
 * AbortError. A signal of the caller still aborts it sooner.
 */
export function apiFetchWithTimeout(timeoutMs: number = SERVICE_REQUEST_TIMEOUT_MS): ServiceFetch {
  return boundedFetch(apiFetch, timeoutMs);
}

/** A request of `send` under a deadline, as `apiFetchWithTimeout` puts one on `apiFetch`. */
export function boundedFetch(send: ServiceFetch, timeoutMs: number): ServiceFetch {
  return async (path, init = {}) => {
    const controller = new AbortController();
    const abort = () => controller.abort();
    const timer = setTimeout(abort, Math.max(0, timeoutMs));
    const callerSignal = init.signal;
    if (callerSignal?.aborted) abort();
    callerSignal?.addEventListener('abort', abort, { once: true });
    try {
      // The timer stays set: it also cuts a body that stalls. Aborting after
      // the body was read does nothing.
      return await send(path, { ...init, signal: controller.signal });
    } catch (error) {
      clearTimeout(timer);
      throw error;
    }
  };
}

/**
 * One exchange with the service that gets `timeoutMs` to answer, body
 * included, and ends at once when the caller's signal is aborted (an account
 * change, a cancel). Past the deadline it rejects with an Error whose message
 * is `timedOut`, the sentence the caller shows, whatever the exchange made of
 * the request it cut (a body broken off may read as an unreadable reply); an
 * abort rejects with the signal's reason; any other failure passes unchanged.
 */
export async function requestWithin<T>(
  send: ServiceFetch,
  timeoutMs: number,
  signal: AbortSignal | undefined,
  timedOut: string,
  exchange: (fetch: ServiceFetch) => Promise<T>,
): Promise<T> {
  signal?.throwIfAborted();
  // One deadline for the whole exchange, cleared when it ends.
  const deadline = new AbortController();
  const timer = setTimeout(() => deadline.abort(), Math.max(0, timeoutMs));
  const unlisten: (() => void)[] = [];
  const fetch: ServiceFetch = (path, init = {}) => {
    const request = new AbortController();
    const abort = () => request.abort();
    for (const ending of [deadline.signal, init.signal ?? signal]) {
      if (ending == null) continue;
      if (ending.aborted) abort();
      ending.addEventListener('abort', abort, { once: true });
      unlisten.push(() => ending.removeEventListener('abort', abort));
    }
    return send(path, { ...init, signal: request.signal });
  };
  try {
    const answer = await exchange(fetch);
    // A body cut by an abort may have read as no answer, or as a wrong one.
    signal?.throwIfAborted();
    if (deadline.signal.aborted) throw new Error(timedOut);
    return answer;
  } catch (error) {
    signal?.throwIfAborted();
    if (deadline.signal.aborted || isAbortError(error)) throw new Error(timedOut, { cause: error });
    throw error;
  } finally {
    clearTimeout(timer);
    for (const stop of unlisten) stop();
  }
}

export const isAbortError = (error: unknown): boolean => error instanceof DOMException && error.name === 'AbortError';
