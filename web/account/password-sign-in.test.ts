// Password sign-in against the service stub (which checks the verifier
// against the challenge): the challenge pair, the status polls on a fake
// clock, the verification page's destination, the refusals, the reader of
// the reply, and the pending sign-in it leaves.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { rejectionOf } from '../testing/unit/rejection-of';
import { issueSession, signedInWith } from '../testing/unit/device-sessions';
import { API_URL, apiFetch } from '../sync';
import { loadCredentialStore } from './active-credential-store';
import { AUTH_PENDING_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY, INSTALLATION_HANDLE_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { cancelDesktopSessionRenewal, renewDesktopSession } from './device-session';
import {
  ATTEMPTS_PATH,
  type ChallengeDependencies,
  desktopChallengeDependencies,
  INVALID_DESTINATION,
  openVerificationPage,
  runPasswordChallenge,
  STATUS_POLL_INTERVAL_MS,
  VERIFICATION_EXPIRED,
  VERIFICATION_UNAVAILABLE,
  verifierAndChallenge,
} from './password-challenge';
import { clearPendingSignIn, passwordSignIn, requestPasswordSignIn, stopAwaitingAttachFromDesktop, storePendingSignIn } from './password-sign-in';
import { SignInRefusal } from './sign-in-refusal';
import { readSignedInReply } from './sign-in-reply';
import { SIGNED_OUT_KEY } from './signed-out-flag';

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

const ANNOUNCE = 'POST /api/auth/password-attempts';
const STATUS = 'POST /api/auth/password-attempts/:id/status';
const SIGN_IN = 'POST /api/rpc/run sign_in_with_password';
const PASSWORD = 'correct horse battery';

// RFC 7636, appendix B.
const RFC_VERIFIER_BYTES = [
  116, 24, 223, 180, 151, 153, 224, 37, 79, 250, 96, 125, 216, 173, 187, 186, 22, 212, 37, 77, 105, 214, 191, 240, 91, 88, 5, 88, 83, 132, 141, 121,
];
const RFC_VERIFIER = 'dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk';
const RFC_CHALLENGE = 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM';

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  host.reset();
  await loadCredentialStore();
});
afterEach(async () => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  await cancelDesktopSessionRenewal();
});

describe('the verifier and its challenge', () => {
  it('are the RFC 7636 pair: the challenge hashes the verifier’s text', async () => {
    const { sha256 } = desktopChallengeDependencies();
    const pair = await verifierAndChallenge({ randomBytes: () => new Uint8Array(RFC_VERIFIER_BYTES), sha256 });
    expect(pair).toEqual({ verifier: RFC_VERIFIER, challenge: RFC_CHALLENGE });
  });

  it('are 43 characters of base64url from 32 fresh random bytes', async () => {
    const deps = desktopChallengeDependencies();
    const [a, b] = [await verifierAndChallenge(deps), await verifierAndChallenge(deps)];
    for (const text of [a.verifier, a.challenge, b.verifier]) expect(text).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(a.verifier).not.toBe(b.verifier);
  });
});

describe('runPasswordChallenge', () => {
  type Poll = {
    name: string;
    requiresVerification: boolean;
    fault?: [string, { status: number }];
    verifyOnWait?: number;
    log: string[];
    outcome: 'none' | 'verified' | string;
    elapsedMs?: number;
  };
  const polls = (n: number) => Array.from({ length: n }, () => ['poll', `wait ${STATUS_POLL_INTERVAL_MS}`]).flat();
  const cases: Poll[] = [
    { name: 'not required', requiresVerification: false, log: ['announce'], outcome: 'none' },
    {
      name: 'verified at the third poll, with no wait before the first',
      requiresVerification: true,
      verifyOnWait: 2,
      log: ['announce', 'open', ...polls(2), 'poll'],
      outcome: 'verified',
    },
    {
      name: 'a status answered 410',
      requiresVerification: true,
      fault: [STATUS, { status: 410 }],
      log: ['announce', 'open', 'poll'],
      outcome: VERIFICATION_EXPIRED,
    },
    {
      name: 'never verified',
      requiresVerification: true,
      log: ['announce', 'open', ...polls(30)],
      outcome: VERIFICATION_EXPIRED,
      elapsedMs: 120_000,
    },
    {
      name: 'the first request refused',
      requiresVerification: true,
      fault: [ANNOUNCE, { status: 503 }],
      log: ['announce'],
      outcome: VERIFICATION_UNAVAILABLE,
    },
  ];

  it.each(cases)('$name', async ({ requiresVerification, fault, verifyOnWait, log: expected, outcome, elapsedMs }) => {
    const who = service.addAccount({ email: 'bo@example.test', requiresVerification });
    if (fault !== undefined) service.fault(...fault);
    // The page's clock only: the stub keeps its own.
    vi.useFakeTimers({ toFake: ['Date'] });
    const startedAt = Date.now();
    const log: string[] = [];
    let opened: string | null = null;
    let waits = 0;
    const deps: ChallengeDependencies = {
      ...desktopChallengeDependencies(),
      fetch: (path, init) => {
        log.push(path.endsWith('/status') ? 'poll' : 'announce');
        return apiFetch(path, init);
      },
      open: (url) => {
        log.push('open');
        opened = url;
      },
      wait: async (ms) => {
        log.push(`wait ${ms}`);
        waits += 1;
        vi.setSystemTime(Date.now() + ms);
        if (waits === verifyOnWait) service.verifyAttempt(opened!.split('/').pop()!);
      },
    };

    const answer = await runPasswordChallenge(who.email, deps).catch((error: Error) => error.message);

    expect(log).toEqual(expected);
    const [announce] = service.requestsTo(ANNOUNCE);
    // The verifier never travels with the announcement; the stub checks each poll's against its challenge.
    expect(Object.keys(announce!.body as object)).toEqual(['email', 'challenge']);
    if (outcome === 'none') {
      expect(answer).toBeUndefined();
      expect(opened).toBeNull();
    } else if (outcome === 'verified') {
      const attemptId = opened!.split('/').pop()!;
      expect(opened).toBe(`${service.origin}/auth/password-attempts/${attemptId}`);
      expect(answer).toEqual({ passwordAttemptId: attemptId, passwordVerifier: expect.stringMatching(/^[A-Za-z0-9_-]{43}$/) });
      const bodies = service.requestsTo(STATUS).map((request) => request.body);
      expect(bodies).toEqual([{ verifier: (answer as { passwordVerifier: string }).passwordVerifier }, ...Array(2).fill(bodies[0])]);
    } else {
      expect(answer).toBe(outcome);
    }
    if (elapsedMs !== undefined) expect(Date.now() - startedAt).toBe(elapsedMs);
  });
});

describe('the first reply, read as the service may write it', () => {
  it('takes an attempt id written as a number as its text', async () => {
    service.fault(ANNOUNCE, { status: 200, body: { required: true, verificationUrl: '/auth/password-attempts/7', attemptId: 7 } });
    const opened: string[] = [];
    const answer = await runPasswordChallenge('bo@example.test', { ...desktopChallengeDependencies(), open: (url) => void opened.push(url) }).catch(
      (error: Error) => error.message,
    );
    expect(opened).toEqual(['/auth/password-attempts/7']);
    expect(service.requests.filter((request) => request.method === 'POST').map((request) => request.path)).toEqual([
      ATTEMPTS_PATH,
      `${ATTEMPTS_PATH}/7/status`,
    ]);
    // The stub knows no attempt 7.
    expect(answer).toBe(VERIFICATION_EXPIRED);
  });
});

describe('openVerificationPage', () => {
  let opened: unknown[];
  let hostAnswer: Response | null;
  beforeEach(() => {
    opened = [];
    hostAnswer = null;
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
      if (!String(input).startsWith('ipc://localhost/')) return realFetch(input, init);
      opened.push({ command: decodeURIComponent(String(input).slice('ipc://localhost/'.length)), args: JSON.parse(String(init.body)) });
      return hostAnswer ?? new Response('null', { status: 200 });
    });
  });

  const page = (origin: string, path = '/auth/password-attempts/a1b2') => origin + path;
  const port = () => new URL(API_URL).port;
  it.each([
    { name: 'a page of the service below the verification path', url: () => page(API_URL), opens: true },
    { name: 'the same origin written in capitals', url: () => page(API_URL.toUpperCase()), opens: true },
    { name: 'another host', url: () => page('https://verify.example'), opens: false },
    { name: 'the service origin as user name of another host', url: () => page(`http://127.0.0.1:${port()}@evil.example`), opens: false },
    { name: 'another port', url: () => page(`http://127.0.0.1:${Number(port()) + 1}`), opens: false },
    { name: 'another scheme', url: () => page(`https://127.0.0.1:${port()}`), opens: false },
    { name: 'another path of the service', url: () => page(API_URL, '/api/auth/password-attempts/a1b2'), opens: false },
    { name: 'a path that only begins with the same letters', url: () => page(API_URL, '/auth/password-attempts-old/a1b2'), opens: false },
    { name: 'a path that climbs out of it', url: () => page(API_URL, '/auth/password-attempts/../../sign-out'), opens: false },
    { name: 'a path, taken as one of the service', url: () => '/auth/password-attempts/a1b2', opens: true },
    { name: 'a path of the service elsewhere', url: () => '/sign-out?next=/auth/password-attempts/a1b2', opens: false },
    { name: 'no address at all', url: () => 'http://', opens: false },
  ])('$name: opens $opens', async ({ url, opens }) => {
    const address = url();
    const outcome = await openVerificationPage(address).then(
      () => 'opened',
      (error: Error) => error.message,
    );
    if (opens) {
      expect(outcome).toBe('opened');
      expect(opened).toEqual([{ command: 'plugin:opener|open_url', args: { url: new URL(address, API_URL).href } }]);
    } else {
      expect(outcome).toBe(INVALID_DESTINATION);
      expect(opened).toEqual([]);
    }
  });

  it("passes the host's refusal on as a sentence", async () => {
    hostAnswer = new Response('Not allowed to open url x', { status: 400 });
    const error = (await rejectionOf(openVerificationPage(page(API_URL)))) as Error;
    expect(error.message).toBe('The verification page could not be opened in your browser: Not allowed to open url x');
  });
});

describe('requestPasswordSignIn', () => {
  // The challenge of the desktop, except for the page, which the test "opens" by verifying the attempt.
  const verifyingChallenge = (email: string) =>
    runPasswordChallenge(email, { ...desktopChallengeDependencies(), open: (url) => void service.verifyAttempt(url.split('/').pop()!) });

  it('sends only e-mail and password when no verification is needed, and reads the reply', async () => {
    const result = await requestPasswordSignIn(account.email, PASSWORD);
    const [request] = service.requestsTo(SIGN_IN);
    expect(request!.body).toEqual({
      action: 'sign_in_with_password',
      input: { email: account.email, password: PASSWORD },
      fields: ['id', 'email', 'platformRole'],
      metadataFields: ['token', 'deviceSessionFamilyId'],
    });
    expect(result).toEqual({
      token: expect.any(String),
      deviceSessionFamilyId: expect.any(String),
      profile: { id: account.id, email: account.email, platformRole: 'member' },
    });
    expect(service.tokenState(result.token)).toBe('valid');
  });

  it('refuses a garbled reply with a sentence of its own', async () => {
    service.route('POST /api/rpc/run', () => ({ status: 200, html: '{"success": tru' }));
    await expect(requestPasswordSignIn(account.email, PASSWORD)).rejects.toThrow(
      'The Halvane service sent a reply this app could not read, so you are not signed in. Try again later.',
    );
  });

  it('sends the verified attempt with the password', async () => {
    const who = service.addAccount({ email: 'bo@example.test', password: PASSWORD, requiresVerification: true });
    const result = await requestPasswordSignIn(who.email, PASSWORD, { challenge: verifyingChallenge });
    const input = (service.requestsTo(SIGN_IN)[0]!.body as { input: Record<string, string> }).input;
    expect(Object.keys(input)).toEqual(['email', 'password', 'passwordAttemptId', 'passwordVerifier']);
    expect(input.passwordVerifier).toBe((service.requestsTo(STATUS)[0]!.body as { verifier: string }).verifier);
    expect(result.profile.id).toBe(who.id);
  });

  it.each([
    { name: 'a wrong password', password: 'wrong', code: 'authentication_failed', text: 'That email and password do not match.' },
    { name: 'a 429', fault: { status: 429 }, code: 'rate_limited', text: 'Too many sign-in attempts. Please wait and try again.' },
    { name: 'a 503', fault: { status: 503 }, code: 'login_unavailable', text: 'Sign-in is temporarily unavailable. Please try again.' },
    { name: 'a 500', fault: { status: 500 }, code: 'network_error', text: 'Could not reach Halvane. Check your connection.' },
    {
      name: 'an error type of no known kind',
      fault: { status: 200, body: { success: false, errors: [{ type: 'quota_exceeded', message: 'Quota.' }] } },
      code: 'quota_exceeded',
      text: 'Something went wrong signing in. Try again.',
    },
    {
      name: 'an error without a type',
      fault: { status: 200, body: { success: false, errors: [] } },
      code: '',
      text: 'Something went wrong signing in. Try again.',
    },
  ])('refuses $name with a SignInRefusal', async ({ password = PASSWORD, fault, code, text }) => {
    if (fault !== undefined) service.fault(SIGN_IN, fault);
    const error = await rejectionOf(requestPasswordSignIn(account.email, password));
    expect(error).toBeInstanceOf(SignInRefusal);
    expect(error).toMatchObject({ name: 'SignInRefusal', type: code, message: text });
    expect((error as Error).message).not.toContain(password);
  });

  it('refuses an account that needs verification when the challenge was skipped', async () => {
    const who = service.addAccount({ email: 'bo@example.test', password: PASSWORD, requiresVerification: true });
    const error = await rejectionOf(requestPasswordSignIn(who.email, PASSWORD, { challenge: async () => undefined }));
    expect(error).toMatchObject({ type: 'verification_required', message: 'Please complete sign-in verification and try again.' });
  });
});

describe('the reader of sign-in replies', () => {
  it.each([
    { placement: 'metadata' as const, reads: true },
    { placement: 'data' as const, reads: true },
    { placement: 'both' as const, reads: true },
    { placement: 'none' as const, reads: false },
  ])('with the token in $placement: signed in $reads', async ({ placement, reads }) => {
    service.setTokenPlacement(placement);
    const outcome = await passwordSignIn(account.email, PASSWORD).catch((error: unknown) => error);
    if (reads) {
      expect(outcome).toMatchObject({ token: expect.any(String), deviceSessionFamilyId: expect.any(String), profile: { id: account.id } });
      expect(service.tokenState((outcome as { token: string }).token)).toBe('valid');
      expect(host.record.has(AUTH_PENDING_KEY)).toBe(true);
    } else {
      expect(outcome).toBeInstanceOf(SignInRefusal);
      expect(outcome).toMatchObject({ type: '', message: 'Something went wrong signing in. Try again.' });
      expect(host.writes).toEqual([]);
    }
  });

  it('takes each of token and family id from metadata when it is a text there, else from data; the profile from data', () => {
    const data = { id: 'u1', email: 'a@example.test', platformRole: 'member', token: 'from-data', deviceSessionFamilyId: 'family-data' };
    expect(readSignedInReply({ success: true, data, metadata: { token: 'from-metadata', deviceSessionFamilyId: 7 } })).toEqual({
      token: 'from-metadata',
      deviceSessionFamilyId: 'family-data',
      profile: { id: 'u1', email: 'a@example.test', platformRole: 'member' },
    });
    expect(readSignedInReply({ success: true, data: { id: 'u1', email: 'a@example.test' }, metadata: { token: 't' } })).toEqual({
      token: 't',
      profile: { id: 'u1', email: 'a@example.test', platformRole: null },
    });
    for (const broken of [
      { data: { email: 'a@example.test' } },
      { data: { id: 'u1' } },
      { data: { id: 'u1', email: 'a@example.test' }, metadata: { token: '' } },
    ]) {
      expect(() => readSignedInReply({ success: true, metadata: { token: 't' }, ...broken })).toThrow(SignInRefusal);
    }
  });
});

describe('storePendingSignIn', () => {
  const result = () => ({
    token: service.issueAccessToken(account.id).token,
    profile: { id: account.id, email: account.email, platformRole: 'member' },
  });

  it('waits out a running renewal before removing the device session, so none is written back', async () => {
    const session = await issueSession(service, account);
    host.reset(signedInWith(account, session, { origin: DEVICE_SESSION_ORIGIN }));
    await loadCredentialStore();
    // The renewal is held inside its publish, past every check it makes: only the wait fences it.
    let publishing = false;
    host.onWrite = (entry) => {
      if (entry !== `set ${DEVICE_SESSION_FAMILY_KEY}`) return;
      publishing = true;
      host.hold();
    };
    const renewal = renewDesktopSession(true);
    await vi.waitFor(() => expect(publishing).toBe(true));
    host.writes.length = 0;

    const pending = result();
    const storing = storePendingSignIn(pending);
    // Time for a sign-in that did not wait to issue its writes.
    await new Promise((resolve) => setTimeout(resolve, 100));
    host.release();
    await storing;
    await renewal;

    // The published session registers this installation too; its handle is no part of the session.
    const sessionWrites = host.writes.filter((entry) => !entry.endsWith(INSTALLATION_HANDLE_KEY));
    expect(sessionWrites).toEqual([`set ${AUTH_TOKEN_KEY}`, `remove ${NATIVE_SESSION_KEY}`, `set ${AUTH_PENDING_KEY}`]);
    expect(host.record.has(NATIVE_SESSION_KEY)).toBe(false);
    expect(JSON.parse(host.record.get(AUTH_PENDING_KEY)!)).toEqual(pending);
  });

  it('clears the signed-out flag only once the pending sign-in is stored', async () => {
    window.localStorage.setItem(SIGNED_OUT_KEY, '1');
    host.hold();
    const storing = storePendingSignIn(result());
    await vi.waitFor(() => expect(host.writes).toEqual([`remove ${NATIVE_SESSION_KEY}`]));
    host.release();
    host.hold();
    await vi.waitFor(() => expect(host.writes).toEqual([`remove ${NATIVE_SESSION_KEY}`, `set ${AUTH_PENDING_KEY}`]));
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe('1');
    host.release();
    await storing;
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBeNull();
  });

  it('keeps the flag and says so when the sign-in cannot be stored', async () => {
    window.localStorage.setItem(SIGNED_OUT_KEY, '1');
    host.fail('Could not update the OS credential store');
    const error = (await rejectionOf(storePendingSignIn(result()))) as Error;
    expect(error.message).toBe('This device could not save the sign-in. Please sign in again.');
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe('1');
  });
});

describe('clearPendingSignIn', () => {
  it('removes a pending sign-in, and writes nothing when there is none', async () => {
    host.reset({ [AUTH_PENDING_KEY]: JSON.stringify({ token: 't', profile: { id: account.id, email: account.email } }) });
    await loadCredentialStore();
    await clearPendingSignIn();
    await clearPendingSignIn();
    expect(host.writes).toEqual([`remove ${AUTH_PENDING_KEY}`]);
    expect(host.record.has(AUTH_PENDING_KEY)).toBe(false);
  });
});

describe('stopAwaitingAttachFromDesktop', () => {
  const STOP = 'POST /api/rpc/run stop_awaiting_attach';

  it('tells the service, for the account and with its token, that it no longer waits for a desktop', async () => {
    service.account(account.id)!.awaitingAttachFrom = 'desktop';
    const { token } = service.issueAccessToken(account.id);
    await stopAwaitingAttachFromDesktop(token, account.id);
    const [request] = service.requestsTo(STOP);
    expect(request!.body).toEqual({ action: 'stop_awaiting_attach', identity: account.id, input: { from: 'desktop' }, fields: ['id'] });
    expect(request!.headers.authorization).toBe(`Bearer ${token}`);
    expect(service.account(account.id)!.awaitingAttachFrom).toBeNull();
  });

  it.each([
    { name: 'a refusal', fault: { status: 503 } },
    { name: 'a cut connection', fault: { drop: true } },
  ])('ignores $name', async ({ fault }) => {
    service.fault(STOP, fault);
    await expect(stopAwaitingAttachFromDesktop(service.issueAccessToken(account.id).token, account.id)).resolves.toBeUndefined();
  });
});
