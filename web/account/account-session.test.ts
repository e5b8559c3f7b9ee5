import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readBootTraces } from '../lib/boot-trace';
import { installAnalyticsCollector } from '../settings';
import { rejectionOf } from '../testing/unit/rejection-of';
import {
  AUTH_CHANGED_EVENT,
  clearAccessToken,
  clearAuthSession,
  currentAccessToken,
  currentAccountId,
  currentDeviceSessionFamilyId,
  getAccessToken,
  hasForeignPendingSignIn,
  readAuthProfile,
  readPendingSignIn,
  storeAuthSession,
  storedAccessToken,
  writeAuthProfile,
} from './account-session';
import { credentialStore, loadCredentialStore } from './active-credential-store';
import { accountIdFromToken, decodeTokenPayload, tokenExpiresAt } from './auth-token';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY, NATIVE_SESSION_KEY } from './credential-keys';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { endDesktopSession, renewDesktopSession } from './device-session';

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
// The device session is watched here through the two calls the writers make
// (its own checks are in device-session.test.ts).
vi.mock('./device-session', () => ({ renewDesktopSession: vi.fn(async () => {}), endDesktopSession: vi.fn(async () => {}) }));

const HOST_REFUSAL = 'Could not update the OS credential store';

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
beforeEach(async () => {
  service.reset();
  account = service.addAccount({ email: 'ada@example.test', awaitingAttachFrom: 'mobile' });
  host.reset();
  await loadCredentialStore();
  window.localStorage.clear();
});
afterEach(() => {
  vi.mocked(renewDesktopSession).mockReset().mockResolvedValue(undefined);
  vi.mocked(endDesktopSession).mockReset().mockResolvedValue(undefined);
});

const profileOf = (who: { id: string; email: string }) => ({ id: who.id, email: who.email, platformRole: 'member', awaitingAttachFrom: null });
const tokenFor = (lifeMs = 600_000, accountId = account.id) => service.issueAccessToken(accountId, { lifeMs }).token;
const record = (fields: Record<string, unknown>) => JSON.stringify({ origin: DEVICE_SESSION_ORIGIN, accountId: account.id, renewedAt: 0, ...fields });

// Fills the loaded store the way the app would have left it.
async function given(entries: Record<string, string>): Promise<void> {
  host.reset(entries);
  await loadCredentialStore();
}

describe('currentAccessToken and storedAccessToken', () => {
  const cases: {
    name: string;
    entries: () => Record<string, string>;
    stored: (e: Record<string, string>) => string | null;
    current: 'stored' | null;
  }[] = [
    { name: 'nothing stored', entries: () => ({}), stored: () => null, current: null },
    {
      name: 'a token whose exp is 40 s ahead',
      entries: () => ({ [AUTH_TOKEN_KEY]: tokenFor(40_000), [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) }),
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: 'stored',
    },
    {
      name: 'a token whose exp is 20 s ahead',
      entries: () => ({ [AUTH_TOKEN_KEY]: tokenFor(20_000) }),
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: null,
    },
    {
      name: 'a token whose payload is not JSON',
      entries: () => ({ [AUTH_TOKEN_KEY]: `e30.${btoa('not json').replace(/=+$/, '')}.sig` }),
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: 'stored',
    },
    {
      name: 'a token without a payload',
      entries: () => ({ [AUTH_TOKEN_KEY]: 'opaque-token' }),
      stored: () => 'opaque-token',
      current: 'stored',
    },
    {
      name: 'a foreign pending sign-in',
      entries: () => ({
        [AUTH_TOKEN_KEY]: tokenFor(),
        [AUTH_PENDING_KEY]: JSON.stringify({ token: tokenFor(), profile: profileOf(account) }),
      }),
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: null,
    },
    {
      name: 'a pending sign-in with the stored token',
      entries: () => {
        const token = tokenFor();
        return { [AUTH_TOKEN_KEY]: token, [AUTH_PENDING_KEY]: JSON.stringify({ token, profile: profileOf(account) }) };
      },
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: 'stored',
    },
    {
      name: 'an invalid pending sign-in (no e-mail)',
      entries: () => ({
        [AUTH_TOKEN_KEY]: tokenFor(),
        [AUTH_PENDING_KEY]: JSON.stringify({ token: tokenFor(), profile: { id: account.id } }),
      }),
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: 'stored',
    },
    {
      name: 'a refused record for the token',
      entries: () => {
        const token = tokenFor();
        return { [AUTH_TOKEN_KEY]: token, [NATIVE_SESSION_KEY]: record({ accessToken: token, refused: true }) };
      },
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: null,
    },
    {
      name: 'a record of another service origin for the token',
      entries: () => {
        const token = tokenFor();
        return { [AUTH_TOKEN_KEY]: token, [NATIVE_SESSION_KEY]: record({ accessToken: token, origin: 'https://other.example' }) };
      },
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: null,
    },
    {
      name: "this profile's record with a newer token",
      entries: () => ({
        [AUTH_TOKEN_KEY]: tokenFor(),
        [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)),
        [NATIVE_SESSION_KEY]: record({ accessToken: 'renewed-token' }),
      }),
      stored: () => 'renewed-token',
      current: 'stored',
    },
    {
      name: "another account's record (refused)",
      entries: () => {
        const other = service.addAccount({ email: 'bo@example.test' });
        const token = tokenFor();
        return {
          [AUTH_TOKEN_KEY]: token,
          [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)),
          [NATIVE_SESSION_KEY]: record({ accountId: other.id, accessToken: tokenFor(600_000, other.id), refused: true }),
        };
      },
      stored: (e) => e[AUTH_TOKEN_KEY]!,
      current: 'stored',
    },
  ];

  it.each(cases)('with $name', async ({ entries, stored, current }) => {
    const values = entries();
    await given(values);
    const expected = stored(values);
    expect(storedAccessToken()).toBe(expected);
    expect(currentAccessToken()).toBe(current === 'stored' ? expected : null);
    await expect(getAccessToken()).resolves.toBe(current === 'stored' ? expected : null);
  });

  it('reads the expiry of a token the service issued, and the service still takes it', async () => {
    const token = tokenFor(40_000);
    await given({ [AUTH_TOKEN_KEY]: token });
    expect(service.tokenState(token)).toBe('valid');
    expect(tokenExpiresAt(token)).toBe((decodeTokenPayload(token)!.exp as number) * 1000);
  });
});

describe('token claims', () => {
  const uuid = '6f1c2b9e-3a4d-4e5f-8a7b-9c0d1e2f3a4b';
  const encode = (payload: unknown) => btoa(JSON.stringify(payload)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

  it('reads a payload whose base64url holds "-" and "_"', () => {
    const payload = encode({ sub: `id=${uuid}`, exp: 1_900_000_000, note: '??>>' });
    expect(payload).toMatch(/-/);
    expect(payload).toMatch(/_/);
    const token = `e30.${payload}.sig`;
    expect(accountIdFromToken(token)).toBe(uuid);
    expect(tokenExpiresAt(token)).toBe(1_900_000_000_000);
  });

  it('reads the account of a token the stub issued', () => {
    expect(accountIdFromToken(tokenFor())).toBe(account.id);
  });

  it.each([
    { name: 'no payload', token: 'abc' },
    { name: 'an empty payload', token: 'a..c' },
    { name: 'a payload not JSON', token: `a.${encode('x').slice(0, 2)}zz.c` },
    { name: 'a JSON array', token: `a.${encode([1])}.c` },
    { name: 'a sub without "id="', token: `a.${encode({ sub: uuid })}.c` },
    { name: 'a sub with a short id', token: `a.${encode({ sub: 'id=1234' })}.c` },
    { name: 'an exp that is text', token: `a.${encode({ sub: `id=${uuid}x`, exp: '1900000000' })}.c` },
  ])('answers null for $name', ({ token }) => {
    expect(accountIdFromToken(token)).toBeNull();
    expect(tokenExpiresAt(token)).toBeNull();
  });
});

describe('the account readers', () => {
  it('derive the account id from the profile, else from the token', async () => {
    const token = tokenFor();
    await given({ [AUTH_TOKEN_KEY]: token });
    expect(currentAccountId()).toBe(account.id);
    await given({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify({ id: 'profile-id', email: 'x@y.z' }) });
    expect(currentAccountId()).toBe('profile-id');
    await given({ [AUTH_PROFILE_KEY]: 'not json' });
    expect(readAuthProfile()).toBeNull();
    expect(currentAccountId()).toBeNull();
  });

  it("take the family id from this profile's record for the presented token, else the stored one", async () => {
    const token = tokenFor();
    const base = { [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)), [DEVICE_SESSION_FAMILY_KEY]: 'stored-family' };
    await given({ ...base, [NATIVE_SESSION_KEY]: record({ accessToken: token, deviceSessionFamilyId: 'record-family' }) });
    expect(currentDeviceSessionFamilyId()).toBe('record-family');
    await given({ ...base, [NATIVE_SESSION_KEY]: record({ accountId: 'someone-else', accessToken: token, deviceSessionFamilyId: 'record-family' }) });
    expect(currentDeviceSessionFamilyId()).toBe('stored-family');
    await given({ [AUTH_TOKEN_KEY]: token });
    expect(currentDeviceSessionFamilyId()).toBeNull();
  });
});

// Everything storeAuthSession and clearAuthSession do, in the order done: the
// host's writes, the announcement, the analytics reset (held until released)
// and the device-session seams.
function watchOrder() {
  const log: string[] = [];
  host.onWrite = (entry) => log.push(entry);
  const onAuthChanged = () => log.push('auth-changed');
  window.addEventListener(AUTH_CHANGED_EVENT, onAuthChanged);
  let finishReset: () => void = () => {};
  const uninstall = installAnalyticsCollector({
    resetLocalOnlyCollector: () => {
      log.push('analytics reset');
      return new Promise<void>((resolve) => {
        finishReset = resolve;
      });
    },
  });
  return {
    log,
    finishReset: () => finishReset(),
    stop: () => {
      window.removeEventListener(AUTH_CHANGED_EVENT, onAuthChanged);
      uninstall();
      host.release();
    },
  };
}

const writeFailures = () => readBootTraces().current.filter((record) => record.step === 'account:credentialWriteFailed');

describe.each([
  { write: 'answers', prepare: () => {}, traced: 0 },
  { write: 'hangs', prepare: () => host.hold(), traced: 0 },
  { write: 'fails', prepare: () => host.fail(HOST_REFUSAL), traced: 4 },
])('when the host write $write', ({ prepare, traced }) => {
  it('storeAuthSession stores, removes the matching pending sign-in, announces, awaits the reset, then renews', async () => {
    const token = tokenFor();
    const profile = profileOf(account);
    await given({ [AUTH_PENDING_KEY]: JSON.stringify({ token, profile }) });
    prepare();
    const watch = watchOrder();
    vi.mocked(renewDesktopSession).mockImplementation(async () => {
      watch.log.push('renew');
    });

    const failuresBefore = writeFailures().length;
    let stored = false;
    const storing = storeAuthSession({ token, profile, deviceSessionFamilyId: 'family-1' }).then(() => {
      stored = true;
    });
    // The memory copy has it all at once, whatever the host does with the writes.
    expect(credentialStore().get(AUTH_TOKEN_KEY)).toBe(token);
    expect(readAuthProfile()).toEqual(profile);
    expect(credentialStore().get(DEVICE_SESSION_FAMILY_KEY)).toBe('family-1');
    expect(readPendingSignIn()).toBeNull();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(stored).toBe(false);
    expect(watch.log).toEqual([
      `set ${AUTH_TOKEN_KEY}`,
      `set ${AUTH_PROFILE_KEY}`,
      `set ${DEVICE_SESSION_FAMILY_KEY}`,
      `remove ${AUTH_PENDING_KEY}`,
      'auth-changed',
      'analytics reset',
    ]);

    watch.finishReset();
    await storing;
    expect(watch.log.at(-1)).toBe('renew');
    expect(renewDesktopSession).toHaveBeenCalledExactlyOnceWith();
    // A failed write is traced with the host's text and the key, never the value.
    const failures = writeFailures().slice(failuresBefore);
    expect(failures).toHaveLength(traced);
    for (const failure of failures) expect(failure.detail).toEqual({ key: expect.any(String), reason: HOST_REFUSAL });
    expect(JSON.stringify(readBootTraces())).not.toContain(token.split('.')[2]);
    watch.stop();
  });

  it('clearAuthSession starts ending the device session first and awaits it last', async () => {
    const token = tokenFor();
    await given({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)), [DEVICE_SESSION_FAMILY_KEY]: 'f' });
    prepare();
    const watch = watchOrder();
    let finishEnd: () => void = () => {};
    vi.mocked(endDesktopSession).mockImplementation((ended) => {
      watch.log.push(ended === token ? 'end with the stored token' : `end with ${String(ended)}`);
      return new Promise<void>((resolve) => {
        finishEnd = resolve;
      });
    });

    let cleared = false;
    const clearing = clearAuthSession().then(() => {
      cleared = true;
    });
    expect(credentialStore().get(AUTH_TOKEN_KEY)).toBeNull();
    expect(readAuthProfile()).toBeNull();
    expect(credentialStore().get(DEVICE_SESSION_FAMILY_KEY)).toBe('f');
    expect(watch.log).toEqual([
      'end with the stored token',
      `remove ${AUTH_TOKEN_KEY}`,
      `remove ${AUTH_PROFILE_KEY}`,
      'auth-changed',
      'analytics reset',
    ]);
    watch.finishReset();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(cleared).toBe(false);
    finishEnd();
    await clearing;
    watch.stop();
  });
});

describe('storeAuthSession and the pending sign-in', () => {
  it.each([
    { name: 'the same token and account', same: { token: true, id: true }, removed: true },
    { name: 'the same token for another account', same: { token: true, id: false }, removed: false },
    { name: 'another token', same: { token: false, id: true }, removed: false },
  ])('removes it only for $name', async ({ same, removed }) => {
    const token = tokenFor();
    const pending = { token: same.token ? token : tokenFor(), profile: same.id ? profileOf(account) : { id: 'other', email: 'o@x.y' } };
    await given({ [AUTH_PENDING_KEY]: JSON.stringify(pending) });
    await storeAuthSession({ token, profile: profileOf(account) });
    expect(credentialStore().get(AUTH_PENDING_KEY) === null).toBe(removed);
    expect(host.writes).not.toContain(`set ${DEVICE_SESSION_FAMILY_KEY}`);
    expect(hasForeignPendingSignIn()).toBe(!removed && !same.token);
  });
});

describe('the other writers', () => {
  it('clearAuthSession passes on a failure to end the device session, after the local removal', async () => {
    await given({ [AUTH_TOKEN_KEY]: tokenFor(), [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) });
    vi.mocked(endDesktopSession).mockRejectedValue(new Error('revoke failed'));
    expect(await rejectionOf(clearAuthSession())).toEqual(new Error('revoke failed'));
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false);
    expect(host.record.has(AUTH_PROFILE_KEY)).toBe(false);
  });

  it('writeAuthProfile and clearAccessToken change the store without waiting for the host', async () => {
    await given({ [AUTH_TOKEN_KEY]: tokenFor() });
    host.hold();
    writeAuthProfile({ ...profileOf(account), name: 'Ada' });
    clearAccessToken();
    expect(readAuthProfile()).toMatchObject({ name: 'Ada' });
    expect(credentialStore().get(AUTH_TOKEN_KEY)).toBeNull();
    host.release();
    await Promise.resolve();
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false);
    expect(JSON.parse(host.record.get(AUTH_PROFILE_KEY)!)).toMatchObject({ name: 'Ada' });
  });
});
