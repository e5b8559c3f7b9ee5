import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { issueSession, signedInWith } from '../testing/unit/device-sessions';
import { loadCredentialStore } from './active-credential-store';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, CREDENTIAL_MIGRATION_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { cancelDesktopSessionRenewal } from './device-session';
import { resolveSignIn } from './resolve-sign-in';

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

const SESSION_ROUTES = ['POST /api/auth/native-session', 'POST /api/auth/native-session/renew'];
const REVOKE_SOURCE = 'POST /api/auth/native-session/revoke-source';

afterAll(() => service.close());
afterEach(() => cancelDesktopSessionRenewal());

let account: ReturnType<typeof service.addAccount>;
let profile: { id: string; email: string; platformRole: string };
beforeEach(() => {
  service.reset();
  account = service.addAccount({ email: 'ada@example.test' });
  profile = { id: account.id, email: account.email, platformRole: 'member' };
  window.localStorage.clear();
});

const tokenFor = (lifeMs = 600_000) => service.issueAccessToken(account.id, { lifeMs }).token;
const record = (fields: Record<string, unknown>) => JSON.stringify({ origin: DEVICE_SESSION_ORIGIN, accountId: account.id, renewedAt: 0, ...fields });

// The loaded store holds these entries, and the stub has seen nothing yet.
async function given(entries: Record<string, string>): Promise<void> {
  host.reset(entries);
  await loadCredentialStore();
  service.requests.length = 0;
}
const sessionRequests = () => SESSION_ROUTES.flatMap((key) => service.requestsTo(key));

describe('resolveSignIn', () => {
  it.each([
    { name: 'retired', fault: undefined, result: 'unauthenticated' },
    { name: 'still owed', fault: { status: 503 }, result: 'unavailable' },
  ])('retires a legacy session first: $name gives $result', async ({ fault, result }) => {
    const pending = { token: tokenFor(), profile };
    const legacyToken = tokenFor();
    // The start-up retirement failed, so the marker is still there.
    service.fault(REVOKE_SOURCE, { status: 503, times: 1 });
    await given({
      [CREDENTIAL_MIGRATION_KEY]: 'pending-session-rotation',
      [AUTH_TOKEN_KEY]: legacyToken,
      [AUTH_PENDING_KEY]: JSON.stringify(pending),
    });
    if (fault !== undefined) service.fault(REVOKE_SOURCE, fault);

    expect(await resolveSignIn()).toEqual({ result });
    expect(service.requestsTo(REVOKE_SOURCE).map((r) => r.headers.authorization)).toEqual([`Bearer ${legacyToken}`]);
    expect(sessionRequests()).toEqual([]);
    expect(host.record.has(AUTH_PENDING_KEY)).toBe(result === 'unavailable');
  });

  it('hands over a pending sign-in for another token than the stored one', async () => {
    const pending = { token: tokenFor(), profile, deviceSessionFamilyId: 'family-9' };
    await given({ [AUTH_TOKEN_KEY]: tokenFor(), [AUTH_PENDING_KEY]: JSON.stringify(pending) });
    expect(await resolveSignIn()).toEqual({ result: 'ok', ...pending });
    expect(host.writes).toEqual([]);
    expect(service.requests).toEqual([]);
  });

  it('hands over a link sign-in (no family id) with a null family id', async () => {
    const pending = { token: tokenFor(), profile };
    await given({ [AUTH_PENDING_KEY]: JSON.stringify(pending) });
    expect(await resolveSignIn()).toEqual({ result: 'ok', ...pending, deviceSessionFamilyId: null });
  });

  // Without a refresh token nothing can make a fresh sign-in; what is stored
  // says whether signing in again is needed or the service is the problem.
  const usable = () => tokenFor();
  const expired = () => tokenFor(10_000);
  it.each([
    {
      name: 'a record that refused the stored token',
      entries: (token: string) => ({ [AUTH_TOKEN_KEY]: token, [NATIVE_SESSION_KEY]: record({ accessToken: token, refused: true }) }),
      token: usable,
      result: 'unauthenticated',
    },
    {
      name: 'a usable token (its own pending sign-in goes)',
      entries: (token: string) => ({
        [AUTH_TOKEN_KEY]: token,
        [AUTH_PROFILE_KEY]: JSON.stringify(profile),
        [AUTH_PENDING_KEY]: JSON.stringify({ token, profile }),
      }),
      token: usable,
      result: 'unauthenticated',
    },
    {
      name: 'an expired token',
      entries: (token: string) => ({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profile) }),
      token: expired,
      result: 'unavailable',
    },
    {
      name: 'an invalid pending sign-in and nothing else (it goes)',
      entries: () => ({ [AUTH_PENDING_KEY]: '{"token":""}' }),
      token: usable,
      result: 'unauthenticated',
    },
    { name: 'nothing', entries: () => ({}), token: usable, result: 'unauthenticated' },
  ])('without a refresh token, $name gives $result', async ({ entries, token, result }) => {
    const values: Record<string, string> = entries(token());
    await given(values);
    expect(await resolveSignIn()).toEqual({ result });
    expect(sessionRequests()).toEqual([]);
    expect(host.record.has(AUTH_PENDING_KEY)).toBe(false);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(values[AUTH_TOKEN_KEY]);
  });

  it.each([
    { name: 'renews', prepare: () => {}, result: 'ok' },
    { name: 'is refused (401)', prepare: (familyId: string) => service.revokeFamily(familyId), result: 'unauthenticated' },
    { name: 'is answered 503', prepare: () => service.fault('POST /api/auth/native-session/renew', { status: 503 }), result: 'unavailable' },
  ])('with a refresh token, forces a renewal: one that $name gives $result', async ({ prepare, result }) => {
    const session = await issueSession(service, account);
    // Renewed an hour ago: only a forced renewal sends anything.
    await given(signedInWith(account, session, { origin: DEVICE_SESSION_ORIGIN, renewedDaysAgo: 1 / 24 }));
    prepare(session.deviceSessionFamilyId);

    const resolved = await resolveSignIn();
    expect(service.requestsTo('POST /api/auth/native-session/renew')).toHaveLength(1);
    if (result !== 'ok') {
      expect(resolved).toEqual({ result });
      return;
    }
    const record = JSON.parse(host.record.get(NATIVE_SESSION_KEY)!) as { accessToken: string; deviceSessionFamilyId: string };
    expect(record.accessToken).not.toBe(session.accessToken);
    expect(resolved).toEqual({
      result: 'ok',
      token: record.accessToken,
      profile: { ...profile, awaitingAttachFrom: null },
      deviceSessionFamilyId: session.deviceSessionFamilyId,
    });
  });
});
