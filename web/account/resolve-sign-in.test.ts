import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore } from './active-credential-store';
import {
  AUTH_PENDING_KEY,
  AUTH_PROFILE_KEY,
  AUTH_TOKEN_KEY,
  CREDENTIAL_MIGRATION_KEY,
  DEVICE_SESSION_FAMILY_KEY,
  NATIVE_SESSION_KEY,
} from './credential-keys';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { renewDesktopSession } from './device-session';
import { retireLegacySession } from './legacy-session';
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
vi.mock('./device-session', () => ({ renewDesktopSession: vi.fn(async () => {}), endDesktopSession: vi.fn(async () => {}) }));
vi.mock('./legacy-session', () => ({ retireLegacySession: vi.fn(async () => true) }));

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
let profile: { id: string; email: string; platformRole: string };
beforeEach(() => {
  service.reset();
  account = service.addAccount({ email: 'ada@example.test' });
  profile = { id: account.id, email: account.email, platformRole: 'member' };
  vi.mocked(renewDesktopSession).mockClear();
});

const tokenFor = (lifeMs = 600_000) => service.issueAccessToken(account.id, { lifeMs }).token;
const record = (fields: Record<string, unknown>) => JSON.stringify({ origin: DEVICE_SESSION_ORIGIN, accountId: account.id, renewedAt: 0, ...fields });

async function given(entries: Record<string, string>): Promise<void> {
  host.reset(entries);
  await loadCredentialStore();
  vi.mocked(retireLegacySession).mockClear();
}

describe('resolveSignIn', () => {
  it.each([
    { retired: true, result: 'unauthenticated' },
    { retired: false, result: 'unavailable' },
  ])('retires a legacy session first: retired $retired gives $result', async ({ retired, result }) => {
    const pending = { token: tokenFor(), profile };
    await given({ [CREDENTIAL_MIGRATION_KEY]: 'pending-session-rotation', [AUTH_PENDING_KEY]: JSON.stringify(pending) });
    vi.mocked(retireLegacySession).mockResolvedValueOnce(retired);

    expect(await resolveSignIn()).toEqual({ result });
    expect(retireLegacySession).toHaveBeenCalledOnce();
    // Nothing else was looked at: the pending sign-in is still there.
    expect(host.record.get(AUTH_PENDING_KEY)).toBe(JSON.stringify(pending));
  });

  it('hands over a pending sign-in for another token than the stored one', async () => {
    const pending = { token: tokenFor(), profile, deviceSessionFamilyId: 'family-9' };
    await given({ [AUTH_TOKEN_KEY]: tokenFor(), [AUTH_PENDING_KEY]: JSON.stringify(pending) });
    expect(await resolveSignIn()).toEqual({ result: 'ok', ...pending });
    expect(host.writes).toEqual([]);
    expect(renewDesktopSession).not.toHaveBeenCalled();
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
    expect(renewDesktopSession).not.toHaveBeenCalled();
    expect(host.record.has(AUTH_PENDING_KEY)).toBe(false);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(values[AUTH_TOKEN_KEY]);
  });

  it('with a refresh token, forces a renewal; one that brings no new token is unavailable', async () => {
    const token = tokenFor();
    await given({
      [AUTH_TOKEN_KEY]: token,
      [AUTH_PROFILE_KEY]: JSON.stringify(profile),
      [DEVICE_SESSION_FAMILY_KEY]: 'f',
      [NATIVE_SESSION_KEY]: record({ accessToken: token, refreshToken: 'refresh-1' }),
    });
    expect(await resolveSignIn()).toEqual({ result: 'unavailable' });
    expect(renewDesktopSession).toHaveBeenCalledExactlyOnceWith(true);
  });
});
