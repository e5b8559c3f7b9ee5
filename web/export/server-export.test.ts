// The server export against the service stub, with the real account session
// and credential store (over the host's credential member).
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore } from '../account';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../account/credential-keys';
import { profileOf } from '../testing/unit/device-sessions';
import { EXPORT_NOT_PREPARED, EXPORT_SERVER_UNREACHABLE, EXPORT_SESSION_EXPIRED, EXPORT_TIMED_OUT } from './export-result';
import { EXPORT_STALL_TIMEOUT_MS, fetchServerExport, SERVER_EXPORT_PATH } from './server-export';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../testing/unit/service-stub');
  const { CredentialMember } = await import('../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

const ROUTE = `GET ${SERVER_EXPORT_PATH}`;
afterAll(() => service.close());

let token: string;
beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  const ada = service.addAccount({ email: 'ada@example.test' });
  token = service.issueAccessToken(ada.id).token;
  host.reset({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(ada)) });
  await loadCredentialStore();
});

const bytesOf = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());
const answering = (bytes: Uint8Array | string) => service.route(ROUTE, () => ({ status: 200, bytes }));

describe('fetchServerExport', () => {
  it('sends nothing without a usable token', async () => {
    host.reset({});
    await loadCredentialStore();
    expect(await fetchServerExport()).toEqual({ ok: false, error: EXPORT_SESSION_EXPIRED });
    expect(service.requestsTo(ROUTE)).toHaveLength(0);
  });

  it('asks with the bearer token alone and keeps the body byte for byte, named by the day it arrived', async () => {
    // Spacing and key order as a server might write them: nothing is parsed into the file.
    const body = '{ "format" :"server",\n\t"rows":[ 1,2 ] ,"name":"Zoë" }  \n';
    answering(body);
    const result = await fetchServerExport();
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(await bytesOf(result.blob)).toEqual(new TextEncoder().encode(body));
    expect(result.blob.type).toBe('application/json');
    expect(result.filename).toMatch(/^halvane-export-\d{4}-\d{2}-\d{2}\.json$/);
    const [request] = service.requestsTo(ROUTE);
    expect(request?.method).toBe('GET');
    expect(request?.headers.authorization).toBe(`Bearer ${token}`);
    expect(request?.headers['content-type']).toBeUndefined();
    expect(request?.text).toBe('');
  });

  it('saves the route’s own JSON answer whole', async () => {
    const result = await fetchServerExport();
    expect(result.ok && JSON.parse(await result.blob.text())).toMatchObject({ format: 'halvane-server-export' });
  });

  // Each case: what the stub does, and the sentence answered.
  const failures: [string, () => void, string][] = [
    ['401', () => service.fault(ROUTE, { status: 401 }), EXPORT_SESSION_EXPIRED],
    ['403', () => service.fault(ROUTE, { status: 403 }), EXPORT_SESSION_EXPIRED],
    ['500', () => service.fault(ROUTE, { status: 500 }), EXPORT_NOT_PREPARED],
    ['404', () => service.fault(ROUTE, { status: 404 }), EXPORT_NOT_PREPARED],
    ['a connection cut before any answer', () => service.fault(ROUTE, { drop: 'before' }), EXPORT_SERVER_UNREACHABLE],
    ['a connection cut after the route ran', () => service.fault(ROUTE, { drop: 'after' }), EXPORT_SERVER_UNREACHABLE],
    ['a body cut off half-way', () => service.fault(ROUTE, { drop: 'mid-body' }), EXPORT_SERVER_UNREACHABLE],
    ['an HTML page with 200', () => answering('<!doctype html><title>Sign in to the network</title>'), EXPORT_NOT_PREPARED],
    ['an empty body with 200', () => answering(''), EXPORT_NOT_PREPARED],
    // JSON in shape, but a byte that is no UTF-8: a lenient decoder would make it U+FFFD and pass it.
    [
      'JSON with a byte that is not UTF-8',
      () => answering(Uint8Array.from([0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d])),
      EXPORT_NOT_PREPARED,
    ],
  ];

  it.each(failures)('answers the sentence for %s', async (_name, arrange, error) => {
    arrange();
    expect(await fetchServerExport()).toEqual({ ok: false, error });
    expect(service.requestsTo(ROUTE)).toHaveLength(1);
  });

  // A service that answers as slowly as the test says: the head when `head`
  // resolves, then one body piece each time `piece` is called.
  describe('a service that goes quiet', () => {
    afterEach(() => {
      vi.useRealTimers();
      vi.unstubAllGlobals();
    });

    function slowService() {
      let head: () => void = () => {};
      let body!: ReadableStreamDefaultController<Uint8Array>;
      const stream = new ReadableStream<Uint8Array>({ start: (controller) => void (body = controller) });
      const asked: string[] = [];
      vi.stubGlobal('fetch', (address: string, init?: RequestInit) => {
        asked.push(address);
        const aborted = () => new DOMException('The operation was aborted.', 'AbortError');
        init?.signal?.addEventListener('abort', () => body.error(aborted()));
        return new Promise<Response>((resolve, reject) => {
          init?.signal?.addEventListener('abort', () => reject(aborted()));
          head = () => resolve(new Response(stream, { status: 200 }));
        });
      });
      return {
        asked,
        head: () => head(),
        piece: (text: string) => body.enqueue(new TextEncoder().encode(text)),
        end: () => body.close(),
      };
    }

    it('stops the export once nothing came for the stall bound, the answer or a piece of its body', async () => {
      for (const goesQuiet of [(): void => {}, (slow: ReturnType<typeof slowService>) => (slow.head(), slow.piece('{"rows":'))]) {
        vi.useFakeTimers();
        const slow = slowService();
        const result = fetchServerExport();
        await vi.advanceTimersByTimeAsync(0);
        goesQuiet(slow);
        await vi.advanceTimersByTimeAsync(EXPORT_STALL_TIMEOUT_MS - 1);
        let settled = false;
        void result.then(() => (settled = true));
        await vi.advanceTimersByTimeAsync(0);
        expect(settled).toBe(false);
        await vi.advanceTimersByTimeAsync(1);
        expect(await result).toEqual({ ok: false, error: EXPORT_TIMED_OUT });
        expect(slow.asked).toEqual([`${service.origin}${SERVER_EXPORT_PATH}`]);
        vi.useRealTimers();
      }
    });

    it('lets a slow export through as long as each piece comes within the bound', async () => {
      vi.useFakeTimers();
      const slow = slowService();
      const result = fetchServerExport();
      const almost = EXPORT_STALL_TIMEOUT_MS - 1_000;
      await vi.advanceTimersByTimeAsync(almost);
      slow.head();
      for (const text of ['{"rows":', '[1,', '2]}']) {
        await vi.advanceTimersByTimeAsync(almost);
        slow.piece(text);
      }
      slow.end();
      await vi.advanceTimersByTimeAsync(0);
      const answer = await result;
      expect(answer.ok && (await answer.blob.text())).toBe('{"rows":[1,2]}');
    });
  });
});
