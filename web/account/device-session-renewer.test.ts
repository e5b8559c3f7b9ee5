// The renewer on its own, against the service stub, with an account that
// keeps answering (as a window whose signed-out flag could not be set would):
// only the epoch fences what runs around a sign-out.
import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import { startServiceStub } from '../testing/unit/service-stub';
import { issueSession, type IssuedSession } from '../testing/unit/device-sessions';
import { CREATE_PATH, DeviceSessionRenewer, RENEW_PATH, REVOKE_PATH } from './device-session-renewer';

const service = await startServiceStub();
afterAll(() => service.close());

const CREATE = `POST ${CREATE_PATH}`;
const RENEW = `POST ${RENEW_PATH}`;
const REVOKE = `POST ${REVOKE_PATH}`;
// The page's preflights are left out.
const posts = () => service.requests.filter((request) => request.method === 'POST').map((request) => request.route);

let stored: string | null;
let session: IssuedSession;

function renewer(): DeviceSessionRenewer {
  return new DeviceSessionRenewer({
    origin: service.origin,
    storage: {
      get: () => stored,
      set: async (text) => {
        stored = text;
      },
    },
    account: () => ({ accountId: session.accountId, accessToken: session.accessToken }),
    publish: async () => {},
    request: (path, body, bearer) =>
      fetch(service.origin + path, {
        method: 'POST',
        headers: { 'content-type': 'application/json', ...(bearer === undefined ? {} : { authorization: `Bearer ${bearer}` }) },
        body: JSON.stringify(body),
      }),
    uuid: () => crypto.randomUUID(),
  });
}

beforeEach(async () => {
  service.reset();
  const account = service.addAccount({ email: 'ada@example.test' });
  session = await issueSession(service, account);
  stored = JSON.stringify({ ...session, origin: service.origin, renewedAt: 0 });
  service.requests.length = 0;
});

describe('a sign-out with renewals around it', () => {
  it.each([
    { name: 'asked for while the sign-out waits for the running one', askAfterRequests: 1 },
    { name: 'asked for while the sign-out revokes', askAfterRequests: 2 },
  ])('a renewal $name gives up: no session is stored afterwards', async ({ askAfterRequests }) => {
    const sessions = renewer();
    service.fault(RENEW, { delayMs: 100, times: 1 });
    service.fault(REVOKE, { delayMs: 100, times: 1 });
    const running = sessions.renew(true);
    await expect.poll(() => posts().length).toBe(1);

    const signingOut = sessions.signOut();
    await expect.poll(() => posts().length).toBe(askAfterRequests);
    const asked = sessions.renew(true);
    await Promise.all([running, signingOut, asked]);

    expect(stored).toBeNull();
    expect(posts()).toEqual([RENEW, REVOKE]);
  });

  it('a renewal asked for once the sign-out has ended runs', async () => {
    const sessions = renewer();
    await sessions.signOut();
    await sessions.renew();
    expect(service.requestsTo(CREATE)).toHaveLength(1);
    expect(stored).not.toBeNull();
  });
});
