// The end of an attach as the workspace session reports it, through the
// account this device hands in, against the service stub.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore } from '../account';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../account/credential-keys';
import { attachFinished, installSessionAccount } from '../sync';
import { profileOf } from '../testing/unit/device-sessions';
import { sessionAccountOfThisDevice } from './session-account';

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

afterAll(() => service.close());

const STOP = 'POST /api/rpc/run stop_awaiting_attach';

beforeEach(() => {
  service.reset();
  window.localStorage.clear();
  installSessionAccount(sessionAccountOfThisDevice);
});

describe('attachFinished', () => {
  it.each([
    { name: 'the signed-in account', signedIn: true, ofOther: false, sent: 1 },
    { name: 'another account than the signed-in one', signedIn: true, ofOther: true, sent: 0 },
    { name: 'an account while signed out', signedIn: false, ofOther: false, sent: 0 },
  ])('for $name sends $sent request(s)', async ({ signedIn, ofOther, sent }) => {
    const ada = service.addAccount({ email: 'ada@example.test' });
    const bo = service.addAccount({ email: 'bo@example.test' });
    const { token } = service.issueAccessToken(ada.id);
    host.reset(signedIn ? { [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(ada)) } : {});
    await loadCredentialStore();
    await attachFinished(ofOther ? bo.id : ada.id);
    const requests = service.requestsTo(STOP);
    expect(requests).toHaveLength(sent);
    if (sent === 1) expect(requests[0]!.headers.authorization).toBe(`Bearer ${token}`);
  });
});
