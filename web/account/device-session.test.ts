// The desktop device session against the service stub: when it is created or
// renewed, what each outcome leaves in the credential store, the fencing of a
// cancel, the triggers of the window, and its end.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readBootTraces } from '../lib/boot-trace';
import { issueSession, type IssuedSession, profileOf, signedInWith } from '../testing/unit/device-sessions';
import { credentialStore, loadCredentialStore } from './active-credential-store';
import { AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT } from './auth-events';
import {
  AUTH_PENDING_KEY,
  AUTH_PROFILE_KEY,
  AUTH_TOKEN_KEY,
  CREDENTIAL_MIGRATION_KEY,
  DEVICE_SESSION_FAMILY_KEY,
  INSTALLATION_HANDLE_KEY,
  NATIVE_SESSION_KEY,
} from './credential-keys';
import { DEVICE_SESSION_ORIGIN, type DeviceSessionRecord } from './device-session-record';
import {
  cancelDesktopSessionRenewal,
  canRenewDesktopSession,
  endDesktopSession,
  OBSERVE_INTERVAL_MS,
  observeDesktopSession,
  renewDesktopSession,
} from './device-session';
import { appVersion } from '../onboarding';
import { resolveSignIn } from './resolve-sign-in';
import { SIGNED_OUT_KEY } from './signed-out-flag';
import { currentAccessToken } from './stored-session';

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

const CREATE = 'POST /api/auth/native-session';
const RENEW = 'POST /api/auth/native-session/renew';
const REVOKE = 'POST /api/auth/native-session/revoke';
const REVOKE_SOURCE = 'POST /api/auth/native-session/revoke-source';
const REGISTER = 'POST /api/rpc/run register_device';
const HOST_REFUSAL = 'Could not update the OS credential store';

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
let events: string[];
const onEvent = (event: Event) => events.push(event.type);
beforeEach(() => {
  service.reset();
  window.localStorage.clear();
  account = service.addAccount({ email: 'ada@example.test' });
  events = [];
  setHidden(false);
  window.addEventListener(AUTH_CHANGED_EVENT, onEvent);
  window.addEventListener(VAULT_ACCOUNT_CHANGED_EVENT, onEvent);
});
afterEach(async () => {
  window.removeEventListener(AUTH_CHANGED_EVENT, onEvent);
  window.removeEventListener(VAULT_ACCOUNT_CHANGED_EVENT, onEvent);
  await cancelDesktopSessionRenewal();
  vi.useRealTimers();
  setHidden(false);
});

// The loaded store holds these entries, and the stub has seen nothing yet.
async function given(entries: Record<string, string>): Promise<void> {
  host.reset(entries);
  await loadCredentialStore();
  service.requests.length = 0;
}

const sent = (key: string) => service.requestsTo(key);
const sessionRequests = () => [CREATE, RENEW, REVOKE, REVOKE_SOURCE].flatMap(sent);
const storedRecord = () => JSON.parse(host.record.get(NATIVE_SESSION_KEY) ?? 'null') as DeviceSessionRecord | null;
const signedIn = (session: IssuedSession, options: { renewedDaysAgo?: number; record?: Record<string, unknown> } = {}) =>
  signedInWith(account, session, { origin: DEVICE_SESSION_ORIGIN, ...options });
const bearerOf = (token: string) => `Bearer ${token}`;

function setHidden(hidden: boolean): void {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
}

// What an established session published: the stub's reply is the record,
// the token and family keys follow it, and this installation is registered
// with it (awaited here, so no request of one test reaches the next).
async function expectEstablished(startedAt: number): Promise<DeviceSessionRecord> {
  const record = storedRecord()!;
  expect(record).toEqual({
    accountId: account.id,
    accessToken: expect.any(String),
    refreshToken: expect.any(String),
    refreshExpiresAt: expect.any(String),
    deviceSessionFamilyId: expect.any(String),
    origin: DEVICE_SESSION_ORIGIN,
    renewedAt: expect.any(Number),
  });
  expect(record.renewedAt).toBeGreaterThanOrEqual(startedAt);
  expect(host.record.get(AUTH_TOKEN_KEY)).toBe(record.accessToken);
  expect(host.record.get(DEVICE_SESSION_FAMILY_KEY)).toBe(record.deviceSessionFamilyId);
  expect(currentAccessToken()).toBe(record.accessToken);
  expect(service.tokenState(record.accessToken)).toBe('valid');
  expect(events).toEqual([AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT]);
  await vi.waitFor(() => expect(sent(REGISTER).map((r) => r.status)).toEqual([200]));
  const [registration] = sent(REGISTER);
  expect(registration!.headers.authorization).toBe(bearerOf(record.accessToken));
  expect((registration!.body as { input: unknown }).input).toEqual({
    installationHandle: host.record.get(INSTALLATION_HANDLE_KEY),
    clientKind: 'desktop',
    osFamily: 'linux',
    appVersion,
    sessionFamilyId: record.deviceSessionFamilyId,
  });
  return record;
}

describe('renewDesktopSession', () => {
  type Trigger = {
    name: string;
    entries: () => Promise<{ values: Record<string, string>; session?: IssuedSession; token: string }>;
    force?: boolean;
    sends: 'nothing' | 'create' | 'renew';
    operationId?: string;
    usable?: boolean;
  };
  const established =
    (renewedDaysAgo: number, record: Record<string, unknown> = {}, tokenLifeMs?: number) =>
    async () => {
      const session = await issueSession(service, account, { tokenLifeMs });
      return { values: signedIn(session, { renewedDaysAgo, record }), session, token: session.accessToken };
    };
  const triggers: Trigger[] = [
    { name: 'an established session renewed 3 days ago', entries: established(3), sends: 'nothing' },
    { name: 'the same, forced', entries: established(3), force: true, sends: 'renew' },
    { name: 'a session renewed 8 days ago', entries: established(8), sends: 'renew' },
    {
      name: 'a sign-in without a refresh token',
      entries: async () => {
        const { token } = service.issueAccessToken(account.id);
        return { values: { [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) }, token };
      },
      sends: 'create',
    },
    { name: 'a leftover operation id', entries: established(1, { operationId: 'op-left-over' }), sends: 'renew', operationId: 'op-left-over' },
    { name: 'a token that expires in 20 s', entries: established(1, {}, 20_000), sends: 'renew' },
    {
      name: "another origin's record holding the current token",
      entries: established(1, { origin: 'https://other.example' }),
      sends: 'nothing',
      usable: false,
    },
    {
      name: "another account's record",
      entries: async () => {
        const other = service.addAccount({ email: 'bo@example.test' });
        const theirs = await issueSession(service, other);
        const { token } = service.issueAccessToken(account.id);
        return {
          values: {
            ...signedInWith(other, theirs, { origin: DEVICE_SESSION_ORIGIN }),
            [AUTH_TOKEN_KEY]: token,
            [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)),
          },
          token,
        };
      },
      sends: 'create',
    },
  ];

  it.each(triggers)('with $name sends $sends', async ({ entries, force = false, sends, operationId, usable = true }) => {
    const { values, session, token } = await entries();
    await given(values);
    const startedAt = Date.now();

    await renewDesktopSession(force);

    if (sends === 'nothing') {
      expect(sessionRequests()).toEqual([]);
      expect(host.writes).toEqual([]);
      expect(events).toEqual([]);
      expect(currentAccessToken()).toBe(usable ? token : null);
      return;
    }
    const [request, ...more] = sent(sends === 'create' ? CREATE : RENEW);
    expect(more).toEqual([]);
    expect(sessionRequests()).toHaveLength(1);
    const body = request!.body as Record<string, string>;
    expect(body.operationId).toEqual(operationId ?? expect.stringMatching(/^[0-9a-f-]{36}$/));
    if (sends === 'create') {
      expect(body).toEqual({ operationId: body.operationId });
      expect(request!.headers.authorization).toBe(bearerOf(token));
    } else {
      expect(body).toEqual({ operationId: body.operationId, refreshToken: session!.refreshToken });
      expect(request!.headers.authorization).toBeUndefined();
    }
    const record = await expectEstablished(startedAt);
    expect(record.accessToken).not.toBe(token);
    // The intent went to the store first, then the session, then the keys it publishes.
    expect(host.writes).toEqual([
      `set ${NATIVE_SESSION_KEY}`,
      `set ${NATIVE_SESSION_KEY}`,
      `set ${DEVICE_SESSION_FAMILY_KEY}`,
      `set ${AUTH_TOKEN_KEY}`,
      `set ${INSTALLATION_HANDLE_KEY}`,
    ]);
  });

  it.each([
    {
      name: 'a foreign pending sign-in',
      extra: () => ({ [AUTH_PENDING_KEY]: JSON.stringify({ token: 'other-token', profile: profileOf(account) }) }),
      flag: false,
    },
    { name: 'the migration marker', extra: () => ({ [CREDENTIAL_MIGRATION_KEY]: 'pending-session-rotation' }), flag: false },
    { name: 'the signed-out flag', extra: () => ({}), flag: true },
  ])('sends nothing while there is $name', async ({ extra, flag }) => {
    const session = await issueSession(service, account);
    // Retirement at load is what the marker asks for; here it must still be owed.
    service.fault(REVOKE, { status: 503 });
    await given({ ...signedIn(session, { renewedDaysAgo: 8 }), ...extra() });
    service.clearFaults();
    if (flag) window.localStorage.setItem(SIGNED_OUT_KEY, '1');
    await renewDesktopSession(true);
    expect(sessionRequests()).toEqual([]);
    expect(host.writes).toEqual([]);
  });
});

describe('the outcome of a renewal', () => {
  it('401: the record is marked refused and announced; the token and family keys stay; signing in again is needed', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.revokeFamily(session.deviceSessionFamilyId);

    await renewDesktopSession();
    expect(sent(RENEW).map((r) => r.status)).toEqual([401]);
    const refused = storedRecord()!;
    expect(refused).toMatchObject({ accessToken: session.accessToken, refreshToken: session.refreshToken, refused: true });
    expect(refused.operationId).toEqual(expect.any(String));
    expect(events).toEqual([AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT]);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(session.accessToken);
    expect(host.record.get(DEVICE_SESSION_FAMILY_KEY)).toBe(session.deviceSessionFamilyId);
    expect(currentAccessToken()).toBeNull();
    expect(canRenewDesktopSession()).toBe(false);
    expect(sent(REGISTER)).toEqual([]);

    // Refused stays refused: nothing more is asked of the service.
    expect(await resolveSignIn()).toEqual({ result: 'unauthenticated' });
    expect(sent(RENEW)).toHaveLength(1);
  });

  it.each([
    { name: 'answered 500', fault: { status: 500, times: 1 } },
    { name: 'whose reply was lost after the stub ran it', fault: { drop: 'after' as const, times: 1 } },
  ])('a renewal $name is retried with the same operation id and gets the same session', async ({ fault }) => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.fault(RENEW, fault);

    await renewDesktopSession();
    const intent = storedRecord()!;
    expect(intent).toMatchObject({ accessToken: session.accessToken, refreshToken: session.refreshToken, operationId: expect.any(String) });
    expect(events).toEqual([]);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(session.accessToken);

    // Still inside the week: the operation id alone makes the next trigger renew.
    const startedAt = Date.now();
    await renewDesktopSession();
    const [first, second] = sent(RENEW);
    expect(sent(RENEW)).toHaveLength(2);
    expect(second!.body).toEqual(first!.body);
    expect((second!.body as { operationId: string }).operationId).toBe(intent.operationId);
    const record = await expectEstablished(startedAt);
    // One session: the reply the stub recorded for that operation, whichever attempt carried it.
    const answered = service.operationReply(intent.operationId!)!;
    expect(record.refreshToken).toBe(answered.refreshToken);
    expect(record.accessToken).toBe(answered.accessToken);
  });

  it.each([
    { name: 'names another account', tamper: (reply: Record<string, unknown>) => ({ ...reply, accountId: crypto.randomUUID() }) },
    { name: 'has no refreshExpiresAt', tamper: ({ refreshExpiresAt: _dropped, ...reply }: Record<string, unknown>) => reply },
  ])('a reply that $name stores and publishes nothing', async ({ tamper }) => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.route(RENEW, async () => {
      const renewed = await issueSession(service, account);
      return { status: 200, body: tamper({ ...renewed }) };
    });

    await renewDesktopSession();
    expect(sent(RENEW)).toHaveLength(1);
    expect(host.writes).toEqual([`set ${NATIVE_SESSION_KEY}`]);
    expect(storedRecord()).toMatchObject({ accessToken: session.accessToken, operationId: expect.any(String) });
    expect(events).toEqual([]);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(session.accessToken);
  });

  it('a failed credential write ends the run, traced by its key without a token', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    host.fail(HOST_REFUSAL);
    await renewDesktopSession();
    // The intent could not be kept, so no request went out that might be lost.
    expect(sessionRequests()).toEqual([]);
    const failures = readBootTraces().current.filter((record) => record.step === 'account:credentialWriteFailed');
    expect(failures.at(-1)?.detail).toEqual({ key: NATIVE_SESSION_KEY, reason: HOST_REFUSAL });
    expect(JSON.stringify(readBootTraces())).not.toContain(session.refreshToken);
  });
});

describe('concurrency', () => {
  it.each([
    { name: 'succeeds', fault: { delayMs: 200, times: 1 } },
    { name: 'is refused', fault: { delayMs: 200, status: 401, times: 1 } },
  ])('a cancel during a request that then $name fences the run: it stores nothing, and the next run repeats the operation', async ({ fault }) => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.fault(RENEW, fault);

    const running = renewDesktopSession();
    await vi.waitFor(() => expect(service.requests.some((r) => r.route === RENEW)).toBe(true));
    const cancelled = cancelDesktopSessionRenewal();
    await cancelled;
    await running;
    expect(host.writes).toEqual([`set ${NATIVE_SESSION_KEY}`]);
    expect(events).toEqual([]);
    const intent = storedRecord()!;

    const startedAt = Date.now();
    await renewDesktopSession();
    expect(sent(RENEW).map((r) => (r.body as { operationId: string }).operationId)).toEqual([intent.operationId, intent.operationId]);
    await expectEstablished(startedAt);
  });

  it('three triggers at once share one request', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.fault(RENEW, { delayMs: 100, times: 1 });
    const stop = observeDesktopSession();
    try {
      window.dispatchEvent(new Event('focus'));
      document.dispatchEvent(new Event('visibilitychange'));
      window.dispatchEvent(new Event('online'));
      await renewDesktopSession();
      expect(sent(RENEW)).toHaveLength(1);
      await expectEstablished(0);
    } finally {
      stop();
    }
  });

  it('a renewal asked for after a cancel waits for the fenced run, then runs for the account of now', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.fault(RENEW, { delayMs: 100, times: 1 });
    const first = renewDesktopSession();
    await vi.waitFor(() => expect(service.requests.some((r) => r.route === RENEW)).toBe(true));
    void cancelDesktopSessionRenewal();
    const second = renewDesktopSession();
    expect(second).not.toBe(first);
    await second;
    expect(sent(RENEW)).toHaveLength(2);
    await expectEstablished(0);
  });
});

describe('observeDesktopSession', () => {
  it('sends nothing for focus, visibility or online while the document is hidden', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    setHidden(true);
    const stop = observeDesktopSession();
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    window.dispatchEvent(new Event('online'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    stop();
    expect(service.requests).toEqual([]);
  });

  it('renews every hour, hidden or not, until stopped', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    setHidden(true);
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const stop = observeDesktopSession();
    vi.advanceTimersByTime(OBSERVE_INTERVAL_MS - 1);
    expect(service.requests).toEqual([]);
    vi.advanceTimersByTime(1);
    await vi.waitFor(() => expect(storedRecord()?.refreshToken).not.toBe(session.refreshToken));
    expect(sent(RENEW)).toHaveLength(1);

    stop();
    vi.advanceTimersByTime(OBSERVE_INTERVAL_MS * 2);
    await cancelDesktopSessionRenewal();
    expect(sent(RENEW)).toHaveLength(1);
  });
});

describe('endDesktopSession', () => {
  it.each([
    {
      name: "this origin's record with a refresh token",
      entries: (session: IssuedSession) => signedIn(session),
      token: (session: IssuedSession) => session.accessToken,
      sends: REVOKE,
    },
    {
      name: "another origin's record, with the token known",
      entries: (session: IssuedSession) => signedIn(session, { record: { origin: 'https://other.example' } }),
      token: (session: IssuedSession) => session.accessToken,
      sends: REVOKE_SOURCE,
    },
    {
      name: 'no record, with the token known',
      entries: (session: IssuedSession) => ({ [AUTH_TOKEN_KEY]: session.accessToken, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) }),
      token: (session: IssuedSession) => session.accessToken,
      sends: REVOKE_SOURCE,
    },
    { name: 'no record and no token', entries: () => ({}), token: () => null, sends: null },
  ])('with $name sends $sends', async ({ entries, token, sends }) => {
    const session = await issueSession(service, account);
    const values = entries(session);
    await given(values);

    await endDesktopSession(token(session));
    expect(host.record.has(NATIVE_SESSION_KEY)).toBe(false);
    expect(host.writes).toEqual(NATIVE_SESSION_KEY in values ? [`remove ${NATIVE_SESSION_KEY}`] : []);
    if (sends === null) {
      expect(service.requests).toEqual([]);
      return;
    }
    const requests = sessionRequests();
    expect(requests.map((r) => r.route)).toEqual([sends]);
    const [request] = requests;
    if (sends === REVOKE) {
      expect(request!.body).toEqual({ refreshToken: session.refreshToken });
      expect(request!.headers.authorization).toBeUndefined();
    } else {
      expect(request!.text).toBe('{}');
      expect(request!.headers.authorization).toBe(bearerOf(session.accessToken));
    }
    expect(service.family(session.deviceSessionFamilyId)?.revoked).toBe(true);
  });

  it("takes the signed-in account's token when given none", async () => {
    const { token } = service.issueAccessToken(account.id);
    await given({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) });
    await endDesktopSession();
    expect(sent(REVOKE_SOURCE).map((r) => r.headers.authorization)).toEqual([bearerOf(token)]);
  });

  it('revokes even when the record cannot be removed, and passes the failure on', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session));
    host.fail(HOST_REFUSAL);
    await expect(endDesktopSession(session.accessToken)).rejects.toBe(HOST_REFUSAL);
    expect(sent(REVOKE)).toHaveLength(1);
    expect(credentialStore().get(NATIVE_SESSION_KEY)).toBeNull();
  });

  it('fences a renewal under way: it stores nothing after the end', async () => {
    const session = await issueSession(service, account);
    await given(signedIn(session, { renewedDaysAgo: 8 }));
    service.fault(RENEW, { delayMs: 100, times: 1 });
    const renewal = renewDesktopSession();
    await vi.waitFor(() => expect(service.requests.some((r) => r.route === RENEW)).toBe(true));
    await endDesktopSession(session.accessToken);
    await renewal;
    expect(host.record.has(NATIVE_SESSION_KEY)).toBe(false);
    expect(host.writes).toEqual([`set ${NATIVE_SESSION_KEY}`, `remove ${NATIVE_SESSION_KEY}`]);
    expect(events).toEqual([]);
  });
});
