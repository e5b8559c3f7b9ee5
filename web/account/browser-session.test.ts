import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fetchAuthToken, requestServerSignOut } from './browser-session';

const service = await vi.hoisted(async () => (await import('../testing/unit/service-stub')).startServiceStub());
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

afterAll(() => service.close());
beforeEach(() => service.reset());
afterEach(() => vi.useRealTimers());

const TOKEN_ROUTE = 'GET /api/auth/token';

describe('fetchAuthToken', () => {
  it('answers the browser session: token, family id and profile', async () => {
    const account = service.addAccount({ email: 'ada@example.test', platformRole: 'admin', awaitingAttachFrom: 'web' });
    const family = service.signInBrowser(account.id);

    const answer = await fetchAuthToken();
    expect(answer).toEqual({
      result: 'ok',
      token: expect.any(String),
      deviceSessionFamilyId: family,
      profile: { id: account.id, email: 'ada@example.test', platformRole: 'admin', awaitingAttachFrom: 'web' },
    });
    expect(answer.result === 'ok' && service.tokenState(answer.token)).toBe('valid');
    // The one header it sends is accept; no token goes with it.
    const [request] = service.requestsTo(TOKEN_ROUTE);
    expect(request?.headers.accept).toBe('application/json');
    expect(request?.headers.authorization).toBeUndefined();
    expect(request?.headers['content-type']).toBeUndefined();
  });

  const user = { id: '6f1c2b9e-3a4d-4e5f-8a7b-9c0d1e2f3a4b', email: 'ada@example.test' };
  const answering = (status: number, body: unknown) => () => service.route(TOKEN_ROUTE, () => ({ status, body }));
  it.each([
    { name: 'no browser session (401)', arrange: () => {}, result: 'unauthenticated' },
    { name: 'a 403', arrange: () => service.fault(TOKEN_ROUTE, { status: 403 }), result: 'unauthenticated' },
    { name: 'a 503', arrange: () => service.fault(TOKEN_ROUTE, { status: 503 }), result: 'unavailable' },
    { name: 'a 410', arrange: () => service.fault(TOKEN_ROUTE, { status: 410 }), result: 'unavailable' },
    { name: 'a cut connection', arrange: () => service.fault(TOKEN_ROUTE, { drop: true }), result: 'offline' },
    { name: 'a body without a token', arrange: answering(200, { user }), result: 'unavailable' },
    { name: 'a token that is not text', arrange: answering(200, { token: 7, user }), result: 'unavailable' },
    { name: 'a user without an id', arrange: answering(200, { token: 't', user: { email: user.email } }), result: 'unavailable' },
    { name: 'a user without an e-mail', arrange: answering(200, { token: 't', user: { id: user.id } }), result: 'unavailable' },
    {
      name: 'a page instead of JSON',
      arrange: () => service.route(TOKEN_ROUTE, () => ({ status: 200, html: '<p>sign in</p>' })),
      result: 'unavailable',
    },
  ])('answers $result for $name', async ({ arrange, result }) => {
    arrange();
    expect(await fetchAuthToken()).toEqual({ result });
  });

  it.each([
    { attach: 'tablet', expected: null },
    { attach: 'desktop', expected: 'desktop' },
    { attach: undefined, expected: null },
  ])('keeps awaiting_attach_from $attach as $expected; a missing family id and role are null', async ({ attach, expected }) => {
    answering(200, { token: 't', user: { ...user, awaiting_attach_from: attach } })();
    expect(await fetchAuthToken()).toEqual({
      result: 'ok',
      token: 't',
      deviceSessionFamilyId: null,
      profile: { ...user, platformRole: null, awaitingAttachFrom: expected },
    });
  });
});

describe('requestServerSignOut', () => {
  const SIGN_OUT = 'POST /api/auth/sign-out';

  it('ends the browser session with "{}" and no token', async () => {
    const account = service.addAccount({ email: 'ada@example.test' });
    service.signInBrowser(account.id);
    expect(await requestServerSignOut()).toBe(true);
    expect(await fetchAuthToken()).toEqual({ result: 'unauthenticated' });

    const [request] = service.requestsTo(SIGN_OUT);
    expect(request?.text).toBe('{}');
    expect(request?.headers.authorization).toBeUndefined();
    expect(request?.headers).toMatchObject({ 'content-type': 'application/json', accept: 'application/json' });
  });

  it.each([
    { name: 'a 503', spec: { status: 503 } },
    { name: 'a 401', spec: { status: 401 } },
    { name: 'a cut connection', spec: { drop: true } },
    { name: 'a connection cut after the sign-out ran', spec: { drop: 'after' as const } },
  ])('answers false for $name', async ({ spec }) => {
    service.fault(SIGN_OUT, spec);
    expect(await requestServerSignOut()).toBe(false);
  });

  it('gives up on a service that holds the request for 6 seconds', async () => {
    service.fault(SIGN_OUT, { delayMs: 6_000 });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let answer: boolean | undefined;
    const signingOut = requestServerSignOut().then((ok) => {
      answer = ok;
    });
    // Only the page's timers are fake: the stub's are not, and setImmediate is real.
    while (service.requestsTo(SIGN_OUT).length === 0) await new Promise((resolve) => setImmediate(resolve));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(answer).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    await signingOut;
    expect(answer).toBe(false);
  });
});
