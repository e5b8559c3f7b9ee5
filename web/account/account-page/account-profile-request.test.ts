// The account's profile request against the service stub: GET and PATCH,
// the fence at each of its three points, and the replies it refuses, with
// the stored profile left as it was whenever a request fails.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { readAuthProfile } from '../account-session';
import { loadCredentialStore } from '../active-credential-store';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../credential-keys';
import { bumpCredentialGeneration } from '../credential-generation';
import { profileOf } from '../../testing/unit/device-sessions';
import { ACCOUNT_CHANGED, accountProfileRequest, OTHER_ACCOUNT_REPLY, PROFILE_UNLOADED } from './account-profile-request';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../../testing/unit/service-stub');
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
let token: string;
const storedProfile = () => ({ ...profileOf(account), themeMode: 'dark' });

beforeEach(async () => {
  service.reset();
  localStorage.clear();
  vi.restoreAllMocks();
  account = service.addAccount({ email: 'ada@example.test', name: 'Ada' });
  token = service.issueAccessToken(account.id).token;
  host.reset({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(storedProfile()) });
  await loadCredentialStore();
});

const sent = () => service.requests.filter((request) => request.path === '/api/account' && request.method !== 'OPTIONS');

// Raises the generation once the response has arrived, or once its body has been read.
function raiseGenerationAfter(point: 'response' | 'body') {
  const realFetch = globalThis.fetch;
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (...args: Parameters<typeof fetch>) => {
    const response = await realFetch(...args);
    if (point === 'response') {
      bumpCredentialGeneration();
      return response;
    }
    const json = response.json.bind(response);
    response.json = async () => {
      const body: unknown = await json();
      bumpCredentialGeneration();
      return body;
    };
    return response;
  });
}

describe('accountProfileRequest', () => {
  it('reads the profile with the bearer and merges it into the stored one', async () => {
    const reply = await accountProfileRequest(account.id);
    expect(reply).toEqual({ id: account.id, email: account.email, name: 'Ada', themeMode: 'system' });
    const [request] = sent();
    expect(request).toMatchObject({ method: 'GET', text: '' });
    expect(request!.headers.authorization).toBe(`Bearer ${token}`);
    expect(request!.headers['content-type']).toBe('application/json');
    expect(readAuthProfile()).toEqual({ ...storedProfile(), name: 'Ada', themeMode: 'system' });
  });

  it.each([
    { name: 'Grace', body: '{"name":"Grace"}' },
    { name: null, body: '{"name":null}' },
  ])('given the name $name, PATCHes exactly {name}', async ({ name, body }) => {
    const reply = await accountProfileRequest(account.id, name);
    expect(reply.name).toBe(name);
    expect(sent().map((request) => [request.method, request.text])).toEqual([['PATCH', body]]);
    expect(service.account(account.id)!.name).toBe(name);
    expect(readAuthProfile()!.name).toBe(name);
  });

  it('sends nothing for an account that is not the signed-in one', async () => {
    const other = service.addAccount({ email: 'grace@example.test' });
    await expect(accountProfileRequest(other.id)).rejects.toThrow(ACCOUNT_CHANGED);
    expect(sent()).toEqual([]);
  });

  it.each(['response', 'body'] as const)('a generation raised after the %s: the account-change sentence, nothing stored', async (point) => {
    raiseGenerationAfter(point);
    await expect(accountProfileRequest(account.id, 'Grace')).rejects.toThrow(ACCOUNT_CHANGED);
    expect(sent()).toHaveLength(1);
    expect(readAuthProfile()).toEqual(storedProfile());
  });

  it.each([
    {
      name: 'an error status with its sentence',
      answer: { status: 422, body: { error: 'A name has at most 120 characters.' } },
      message: 'A name has at most 120 characters.',
    },
    { name: 'an error status without one', answer: { status: 503, body: { detail: 'down' } }, message: PROFILE_UNLOADED },
    {
      name: 'another account',
      answer: { status: 200, body: { id: crypto.randomUUID(), email: 'ada@example.test', name: 'Ada' } },
      message: OTHER_ACCOUNT_REPLY,
    },
    { name: 'a name that is no text', answer: { status: 200, body: { id: '', email: 'ada@example.test', name: 7 } }, message: OTHER_ACCOUNT_REPLY },
    { name: 'no name at all', answer: { status: 200, body: { id: '', email: 'ada@example.test' } }, message: OTHER_ACCOUNT_REPLY },
  ])('refuses $name and stores nothing', async ({ answer, message }) => {
    service.route('PATCH /api/account', () => {
      const body = answer.body as Record<string, unknown>;
      return { status: answer.status, body: body.id === '' ? { ...body, id: account.id } : body };
    });
    await expect(accountProfileRequest(account.id, 'Grace')).rejects.toThrow(message);
    expect(readAuthProfile()).toEqual(storedProfile());
  });

  it('reads the body before the status: a body that is not JSON fails with the parser’s message, also on an error status', async () => {
    let parserMessage = '';
    try {
      JSON.parse('<html>down</html>');
    } catch (error) {
      parserMessage = (error as Error).message;
    }
    for (const status of [200, 502]) {
      service.route('GET /api/account', () => ({ status, html: '<html>down</html>' }));
      const failure = await accountProfileRequest(account.id).catch((error: unknown) => error);
      expect(failure).toBeInstanceOf(Error);
      expect((failure as Error).message).toBe(parserMessage);
    }
    expect(readAuthProfile()).toEqual(storedProfile());
  });
});
