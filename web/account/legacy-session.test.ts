// Retirement of a legacy-file session against the service stub: what is
// revoked, what counts as done, and what is removed in which order.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiFetch } from '../sync';
import { issueSession, type IssuedSession, profileOf, signedInWith } from '../testing/unit/device-sessions';
import {
  AUTH_PENDING_KEY,
  AUTH_PROFILE_KEY,
  AUTH_TOKEN_KEY,
  CREDENTIAL_MIGRATION_KEY,
  DEVICE_SESSION_FAMILY_KEY,
  NATIVE_SESSION_KEY,
} from './credential-keys';
import { LocalCredentialStore } from './credential-store';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { retireLegacySession } from './legacy-session';

const { service } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../testing/unit/service-stub');
  return { service: await startServiceStub() };
});
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));

const REVOKE = 'POST /api/auth/native-session/revoke';
const REVOKE_SOURCE = 'POST /api/auth/native-session/revoke-source';
const MARKER = 'pending-session-rotation';

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
let session: IssuedSession;
beforeEach(async () => {
  service.reset();
  account = service.addAccount({ email: 'ada@example.test' });
  session = await issueSession(service, account);
  service.requests.length = 0;
});

async function storeWith(entries: Record<string, string>): Promise<{ store: LocalCredentialStore; removed: string[] }> {
  const store = new LocalCredentialStore();
  for (const [key, value] of Object.entries(entries)) await store.set(key, value);
  const removed: string[] = [];
  const remove = store.remove.bind(store);
  store.remove = async (key) => {
    removed.push(key);
    await remove(key);
  };
  return { store, removed };
}

// Everything a legacy file could have brought, and the marker the host set.
const legacy = (record: Record<string, unknown> = {}): Record<string, string> => ({
  ...signedInWith(account, session, { origin: DEVICE_SESSION_ORIGIN, record }),
  [AUTH_PENDING_KEY]: JSON.stringify({ token: 'pending-token', profile: profileOf(account) }),
  [CREDENTIAL_MIGRATION_KEY]: MARKER,
});
const RETIRED = [AUTH_TOKEN_KEY, NATIVE_SESSION_KEY, AUTH_PENDING_KEY, DEVICE_SESSION_FAMILY_KEY, CREDENTIAL_MIGRATION_KEY];

describe('retireLegacySession', () => {
  it.each([
    { name: 'no marker', entries: () => ({ [AUTH_TOKEN_KEY]: session.accessToken }) },
    { name: 'an empty marker', entries: () => ({ [AUTH_TOKEN_KEY]: session.accessToken, [CREDENTIAL_MIGRATION_KEY]: '' }) },
  ])('with $name is done at once, sending and removing nothing', async ({ entries }) => {
    const { store, removed } = await storeWith(entries());
    expect(await retireLegacySession(store, apiFetch)).toBe(true);
    expect(service.requests).toEqual([]);
    expect(removed).toEqual([]);
  });

  it.each([
    {
      name: "this origin's record and the token",
      entries: () => legacy(),
      sends: [REVOKE, REVOKE_SOURCE],
      statuses: [204, 401],
    },
    {
      name: 'a record whose refresh token the service no longer knows',
      entries: () => legacy({ refreshToken: 'unknown-refresh-token' }),
      sends: [REVOKE, REVOKE_SOURCE],
      statuses: [401, 204],
    },
    {
      name: "another origin's record: its refresh token is not sent",
      entries: () => legacy({ origin: 'https://other.example' }),
      sends: [REVOKE_SOURCE],
      statuses: [204],
    },
    {
      name: 'a token and no record',
      entries: () => {
        const { [NATIVE_SESSION_KEY]: _none, ...rest } = legacy();
        return rest;
      },
      sends: [REVOKE_SOURCE],
      statuses: [204],
    },
    { name: 'only the marker', entries: () => ({ [CREDENTIAL_MIGRATION_KEY]: MARKER }), sends: [], statuses: [] },
  ])('with $name ends the session, removes the keys in order, the marker last, and keeps the profile', async ({ entries, sends, statuses }) => {
    const { store, removed } = await storeWith(entries());
    expect(await retireLegacySession(store, apiFetch)).toBe(true);

    expect(service.requests.filter((r) => r.method !== 'OPTIONS').map((r) => [r.route, r.status])).toEqual(
      sends.map((route, i) => [route, statuses[i]]),
    );
    const [revoke] = service.requestsTo(REVOKE);
    if (revoke !== undefined) {
      expect(revoke.headers['content-type']).toBe('application/json');
      expect(revoke.headers.authorization).toBeUndefined();
    }
    const [source] = service.requestsTo(REVOKE_SOURCE);
    if (source !== undefined) {
      // Only the bearer header: no body, no content type.
      expect(source.headers.authorization).toBe(`Bearer ${session.accessToken}`);
      expect(source.text).toBe('');
      expect(source.headers['content-type']).toBeUndefined();
    }
    expect(removed).toEqual(RETIRED);
    for (const key of RETIRED) expect(store.get(key)).toBeNull();
    if (AUTH_PROFILE_KEY in entries()) expect(store.get(AUTH_PROFILE_KEY)).toBe(JSON.stringify(profileOf(account)));
    if (sends.length > 0) expect(service.family(session.deviceSessionFamilyId)?.revoked).toBe(true);
  });

  it.each([
    { name: 'the revoke answers 503', key: REVOKE, fault: { status: 503 } },
    { name: 'the revoke-source answers 503', key: REVOKE_SOURCE, fault: { status: 503 } },
    { name: 'the connection is cut', key: REVOKE, fault: { drop: true } },
  ])('when $name, it is to be tried again: the marker and every key stay', async ({ key, fault }) => {
    const entries = legacy();
    const { store, removed } = await storeWith(entries);
    service.fault(key, fault);
    expect(await retireLegacySession(store, apiFetch)).toBe(false);
    expect(removed).toEqual([]);
    for (const [stored, value] of Object.entries(entries)) expect(store.get(stored)).toBe(value);

    service.clearFaults();
    expect(await retireLegacySession(store, apiFetch)).toBe(true);
    expect(store.get(CREDENTIAL_MIGRATION_KEY)).toBeNull();
  });

  it('a removal that fails keeps the marker, so the next start retires again', async () => {
    const { store } = await storeWith(legacy());
    const remove = store.remove.bind(store);
    store.remove = async (key) => {
      if (key === DEVICE_SESSION_FAMILY_KEY) throw new Error('Could not update the OS credential store');
      await remove(key);
    };
    expect(await retireLegacySession(store, apiFetch)).toBe(false);
    expect(store.get(CREDENTIAL_MIGRATION_KEY)).toBe(MARKER);
  });
});
