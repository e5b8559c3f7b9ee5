// Device registration against the service stub: the installation handle, the
// input sent, and when nothing is sent.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { appVersion } from '../onboarding';
import { issueSession, type IssuedSession, profileOf, signedInWith } from '../testing/unit/device-sessions';
import { credentialStore, loadCredentialStore } from './active-credential-store';
import {
  AUTH_PROFILE_KEY,
  AUTH_TOKEN_KEY,
  CREDENTIAL_MIGRATION_KEY,
  DEVICE_SESSION_FAMILY_KEY,
  INSTALLATION_HANDLE_KEY,
  NATIVE_SESSION_KEY,
} from './credential-keys';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { ensureInstallationHandle, reconcileDeviceRegistration } from './device-registration';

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

const REGISTER = 'POST /api/rpc/run register_device';

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
let session: IssuedSession;
beforeEach(async () => {
  service.reset();
  account = service.addAccount({ email: 'ada@example.test' });
  session = await issueSession(service, account);
});

async function given(entries: Record<string, string>): Promise<void> {
  host.reset(entries);
  await loadCredentialStore();
  service.requests.length = 0;
}

const signedIn = () => signedInWith(account, session, { origin: DEVICE_SESSION_ORIGIN });

describe('ensureInstallationHandle', () => {
  it('makes a handle once, stores it, and answers it ever after', async () => {
    await given({});
    const handle = ensureInstallationHandle(credentialStore());
    expect(handle).toMatch(/^[0-9a-f]{32}$/);
    expect(ensureInstallationHandle(credentialStore())).toBe(handle);
    await vi.waitFor(() => expect(host.record.get(INSTALLATION_HANDLE_KEY)).toBe(handle));
    expect(host.writes).toEqual([`set ${INSTALLATION_HANDLE_KEY}`]);
  });
});

describe('reconcileDeviceRegistration', () => {
  it('registers this installation with the session family, the same handle every time', async () => {
    await given(signedIn());
    await reconcileDeviceRegistration(account.id);
    await reconcileDeviceRegistration(account.id);

    const requests = service.requestsTo(REGISTER);
    expect(requests.map((r) => r.status)).toEqual([200, 200]);
    const handle = host.record.get(INSTALLATION_HANDLE_KEY);
    for (const request of requests) {
      expect(request.headers.authorization).toBe(`Bearer ${session.accessToken}`);
      expect(request.body).toEqual({
        action: 'register_device',
        input: { installationHandle: handle, clientKind: 'desktop', osFamily: 'linux', appVersion, sessionFamilyId: session.deviceSessionFamilyId },
        fields: ['id'],
      });
    }
    expect(host.writes).toEqual([`set ${INSTALLATION_HANDLE_KEY}`]);
    const [device] = service.devices(account.id);
    expect(device).toMatchObject({ installationHandle: handle, clientKind: 'desktop', osFamily: 'linux', lastReportedAppVersion: appVersion });
    expect(service.devices(account.id)).toHaveLength(1);
  });

  it.each([
    { name: 'no account id', accountId: () => null, entries: signedIn },
    { name: 'an empty account id', accountId: () => '', entries: signedIn },
    { name: 'no token (signed out)', accountId: () => account.id, entries: () => ({}) },
    {
      name: 'an expired token',
      accountId: () => account.id,
      entries: () => {
        const { [NATIVE_SESSION_KEY]: _record, ...rest } = signedIn();
        return { ...rest, [AUTH_TOKEN_KEY]: service.issueAccessToken(account.id, { lifeMs: 10_000 }).token };
      },
    },
    {
      name: 'no session family',
      accountId: () => account.id,
      entries: () => ({ [AUTH_TOKEN_KEY]: session.accessToken, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) }),
    },
    {
      name: 'a legacy session whose retirement failed at load, so its marker stays',
      accountId: () => account.id,
      entries: () => ({ ...signedIn(), [CREDENTIAL_MIGRATION_KEY]: '1' }),
      retirementFails: true,
    },
  ])('sends nothing with $name', async ({ accountId, entries, retirementFails }) => {
    if (retirementFails === true) service.fault('POST /api/auth/native-session/revoke', { status: 503 });
    await given(entries());
    await reconcileDeviceRegistration(accountId());
    expect(service.requests).toEqual([]);
    expect(host.writes).toEqual([]);
  });

  it.each([
    { name: 'a refused reply', fault: { status: 200, body: { success: false, errors: [{ type: 'invalid_session_family' }] } } },
    { name: 'a 503', fault: { status: 503 } },
    { name: 'a cut connection', fault: { drop: true } },
  ])('swallows $name, and the next trigger registers', async ({ fault }) => {
    await given(signedIn());
    service.fault(REGISTER, { ...fault, times: 1 });
    await expect(reconcileDeviceRegistration(account.id)).resolves.toBeUndefined();
    expect(service.devices(account.id)).toEqual([]);
    await reconcileDeviceRegistration(account.id);
    expect(service.devices(account.id)).toHaveLength(1);
  });

  it('takes a registerDevice of its caller', async () => {
    await given({ ...signedIn(), [DEVICE_SESSION_FAMILY_KEY]: 'stored-family' });
    const registerDevice = vi.fn(async () => ({}));
    await reconcileDeviceRegistration(account.id, { registerDevice });
    expect(registerDevice).toHaveBeenCalledExactlyOnceWith({
      installationHandle: host.record.get(INSTALLATION_HANDLE_KEY) ?? expect.any(String),
      clientKind: 'desktop',
      osFamily: 'linux',
      appVersion,
      // The record's family, for the token it holds.
      sessionFamilyId: session.deviceSessionFamilyId,
    });
    expect(service.requests).toEqual([]);
  });
});
