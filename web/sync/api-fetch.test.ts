import { afterEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../build-settings';
import { apiFetch, apiFetchWithTimeout, requestWithin, SERVICE_REQUEST_TIMEOUT_MS } from './api-fetch';
import { RPC_PATH, RpcClient } from './rpc-client';
import { API_URL, AUTH_URL, SITE_URL, siteUrl, withOrigin } from './service-origin';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function captureFetch(answer: (init?: RequestInit) => Promise<Response> = async () => new Response('{}')) {
  const calls: { address: unknown; init?: RequestInit }[] = [];
  vi.stubGlobal('fetch', (address: unknown, init?: RequestInit) => {
    calls.push({ address, init });
    return answer(init);
  });
  return calls;
}

describe('the service origin', () => {
  it('is the build setting for API, sign-in and site alike', () => {
    expect([API_URL, AUTH_URL, SITE_URL]).toEqual([SERVICE_ORIGIN, SERVICE_ORIGIN, SERVICE_ORIGIN]);
    expect(siteUrl('/get')).toBe(`${SERVICE_ORIGIN}/get`);
    expect(siteUrl('register')).toBe(`${SERVICE_ORIGIN}/register`);
  });

  it.each([
    { address: 'https://s.example/sign-in', desktop: true, expected: 'https://s.example/sign-in?origin=desktop' },
    { address: 'https://s.example/sign-in?next=%2Fa', desktop: true, expected: 'https://s.example/sign-in?next=%2Fa&origin=desktop' },
    { address: 'https://s.example/sign-in#top', desktop: false, expected: 'https://s.example/sign-in?origin=web#top' },
  ])('withOrigin($address, $desktop)', ({ address, desktop, expected }) => {
    expect(withOrigin(address, desktop)).toBe(expected);
  });
});

describe('apiFetch', () => {
  it('puts the origin in front of a path only, and passes the options unchanged', async () => {
    const calls = captureFetch();
    const options = { method: 'POST', body: '{}' };
    await apiFetch('/api/x', options);
    await apiFetch('https://elsewhere.example/y');
    await apiFetch('relative/z', options);
    expect(calls.map((call) => call.address)).toEqual([`${SERVICE_ORIGIN}/api/x`, 'https://elsewhere.example/y', 'relative/z']);
    expect(calls[0]?.init).toBe(options);
    expect(calls[1]?.init).toBeUndefined();
  });

  it('answers every status and sets no time-out of its own', async () => {
    vi.useFakeTimers();
    captureFetch(async (init) => {
      expect(init?.signal).toBeUndefined();
      return new Response('nope', { status: 503 });
    });
    expect((await apiFetch('/api/x')).status).toBe(503);
  });
});

describe('apiFetchWithTimeout', () => {
  const hanging = (init?: RequestInit) =>
    new Promise<Response>((_resolve, reject) => {
      init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });

  it(`aborts a request still unanswered after ${SERVICE_REQUEST_TIMEOUT_MS} ms`, async () => {
    vi.useFakeTimers();
    captureFetch(hanging);
    let outcome = 'pending';
    const request = apiFetchWithTimeout()('/api/auth/native-session', { method: 'POST' }).catch((error: DOMException) => {
      outcome = error.name;
    });
    await vi.advanceTimersByTimeAsync(SERVICE_REQUEST_TIMEOUT_MS - 1);
    expect(outcome).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    await request;
    expect(outcome).toBe('AbortError');
  });

  it('is aborted by the caller signal too', async () => {
    const calls = captureFetch(hanging);
    const caller = new AbortController();
    const request = apiFetchWithTimeout()('/api/x', { signal: caller.signal });
    caller.abort();
    await expect(request).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls[0]?.address).toBe(`${SERVICE_ORIGIN}/api/x`);
  });
});

describe('requestWithin', () => {
  const hanging = (_path: string, init?: RequestInit) =>
    new Promise<Response>((_resolve, reject) => {
      init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    });

  it('ends a request unanswered at its deadline with the caller’s sentence, body read included', async () => {
    vi.useFakeTimers();
    // The answer's head comes at once, its body never.
    const headOnly = (_path: string, init?: RequestInit) =>
      Promise.resolve({ json: () => hanging('', init) } as unknown as Response);
    for (const send of [hanging, headOnly]) {
      const request = requestWithin(send, 1_000, undefined, 'No answer in time.', async (fetch) => (await fetch('/api/x')).json());
      const outcome = request.catch((error: Error) => error.message);
      await vi.advanceTimersByTimeAsync(1_000);
      expect(await outcome).toBe('No answer in time.');
    }
  });

  // The RPC client reads a body that breaks off as an unreadable reply; past
  // the deadline that is still no answer, and the deadline leaves no timer behind.
  it('says the deadline’s sentence for a body it cut that the exchange read as a reply, and leaves no timer set', async () => {
    vi.useFakeTimers();
    const stalledBody = (_path: string, init?: RequestInit) => {
      const body = new ReadableStream<Uint8Array>({
        start: (stream) => init?.signal?.addEventListener('abort', () => stream.error(new DOMException('aborted', 'AbortError'))),
      });
      return Promise.resolve(new Response(body, { status: 200 }));
    };
    const request = requestWithin(stalledBody, 1_000, undefined, 'No answer in time.', (fetch) =>
      new RpcClient(RPC_PATH, fetch).run({ action: 'rename_device' }),
    );
    const outcome = request.then(
      (reply) => reply,
      (error: Error) => error.message,
    );
    await vi.advanceTimersByTimeAsync(1_000);
    expect(await outcome).toBe('No answer in time.');

    const answered = async () => new Response('{"success":true}', { status: 200 });
    expect(await requestWithin(answered, 1_000, undefined, 'No answer in time.', (fetch) => new RpcClient(RPC_PATH, fetch).run({ action: 'x' }))).toEqual({
      success: true,
    });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('passes the caller’s abort reason and any other failure unchanged', async () => {
    const caller = new AbortController();
    const request = requestWithin(hanging, 60_000, caller.signal, 'No answer in time.', (fetch) => fetch('/api/x'));
    const reason = new Error('account changed');
    caller.abort(reason);
    await expect(request).rejects.toBe(reason);
    const refused = new TypeError('Load failed');
    await expect(requestWithin(() => Promise.reject(refused), 60_000, undefined, 'No answer in time.', (fetch) => fetch('/api/x'))).rejects.toBe(refused);
  });
});
