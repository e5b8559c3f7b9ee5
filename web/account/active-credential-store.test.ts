import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../build-settings';
import { AUTH_TOKEN_KEY, CREDENTIAL_MIGRATION_KEY } from './credential-keys';
import type { CredentialStore } from './credential-store';
import { FakeCredentialHost } from '../testing/fakes/fake-credential-host';
import type { ServiceFetch } from './legacy-session';

type Loader = typeof import('./active-credential-store');
type Stores = typeof import('./credential-store');

// Each test is a new page: the store in use, the bridge and the boot trace
// start afresh.
async function freshPage(): Promise<Loader & Stores> {
  vi.resetModules();
  return { ...(await import('./active-credential-store')), ...(await import('./credential-store')) };
}

function bootSteps(): { step: string; detail?: Record<string, unknown> }[] {
  return JSON.parse(window.localStorage.getItem('kest:boot') ?? '[]') as { step: string; detail?: Record<string, unknown> }[];
}

beforeEach(() => {
  window.localStorage.clear();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.doUnmock('../bridge/desktop-bridge');
  vi.doUnmock('./legacy-session');
  vi.useRealTimers();
  vi.resetModules();
});

describe('credentialStore', () => {
  it('gives the same memory store on every call before a load', async () => {
    const page = await freshPage();
    const first = page.credentialStore();
    expect(first).toBeInstanceOf(page.LocalCredentialStore);
    expect(page.credentialStore()).toBe(first);
  });
});

describe('loadCredentialStore', () => {
  it('makes the loaded record the store in use; what the memory store held is gone', async () => {
    const host = new FakeCredentialHost({ [AUTH_TOKEN_KEY]: 'stored-token' }).install();
    const page = await freshPage();
    await page.credentialStore().set('halvane.auth.profile', 'written too early');

    await page.loadCredentialStore();
    const store = page.credentialStore();
    expect(store).toBeInstanceOf(page.NativeCredentialStore);
    expect(store.get(AUTH_TOKEN_KEY)).toBe('stored-token');
    expect(store.get('halvane.auth.profile')).toBeNull();
    expect(page.credentialStore()).toBe(store);

    await store.set('halvane.auth.profile', '{"id":"u1"}');
    expect(host.commands()).toEqual(['credentials_load', 'credential_set']);
    expect(host.record.get('halvane.auth.profile')).toBe('{"id":"u1"}');
  });

  it('uses the native store, empty, when the record cannot be loaded, and traces why', async () => {
    const host = new FakeCredentialHost({ [AUTH_TOKEN_KEY]: 'unreachable' })
      .install()
      .fail('credentials_load', 'The OS credential store is unavailable');
    const page = await freshPage();

    await expect(page.loadCredentialStore()).resolves.toBeUndefined();
    const store = page.credentialStore();
    expect(store).toBeInstanceOf(page.NativeCredentialStore);
    expect(store.get(AUTH_TOKEN_KEY)).toBeNull();
    expect(bootSteps()).toContainEqual(
      expect.objectContaining({ step: 'credentials.loadError', detail: { message: 'The OS credential store is unavailable' } }),
    );

    host.heal('credentials_load');
    await store.set(AUTH_TOKEN_KEY, 'new-token');
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe('new-token');
  });

  it('rejects when the bridge cannot be had, and the memory store stays in use', async () => {
    vi.doMock('../bridge/desktop-bridge', () => ({
      desktopBridge: () => Promise.reject(new Error('Importing a module script failed.')),
    }));
    const page = await freshPage();
    const before = page.credentialStore();

    await expect(page.loadCredentialStore()).rejects.toThrow('Importing a module script failed.');
    expect(page.credentialStore()).toBe(before);
    expect(page.credentialStore()).toBeInstanceOf(page.LocalCredentialStore);
  });

  describe('the retirement of a legacy session', () => {
    function captureRetirement() {
      const seen: { store: CredentialStore; fetch: ServiceFetch; inUse: CredentialStore }[] = [];
      let finish: (done: boolean) => void = () => {};
      vi.doMock('./legacy-session', () => ({
        retireLegacySession: async (store: CredentialStore, fetch: ServiceFetch) => {
          const { credentialStore } = await import('./active-credential-store');
          seen.push({ store, fetch, inUse: credentialStore() });
          return new Promise<boolean>((resolve) => {
            finish = resolve;
          });
        },
      }));
      return { seen, finish: (done: boolean) => finish(done) };
    }

    it('runs after the store is in use, with that store, and is awaited', async () => {
      new FakeCredentialHost({ [CREDENTIAL_MIGRATION_KEY]: 'pending-session-rotation' }).install();
      const retirement = captureRetirement();
      const page = await freshPage();

      let loaded = false;
      const loading = page.loadCredentialStore().then(() => {
        loaded = true;
      });
      await vi.waitFor(() => expect(retirement.seen).toHaveLength(1));
      const [call] = retirement.seen;
      expect(call?.store).toBe(page.credentialStore());
      expect(call?.inUse).toBe(call?.store);
      expect(call?.store.get(CREDENTIAL_MIGRATION_KEY)).toBe('pending-session-rotation');

      await Promise.resolve();
      expect(loaded).toBe(false);
      retirement.finish(false);
      await loading;
      expect(loaded).toBe(true);
    });

    it('sends its requests to the service origin with the path appended', async () => {
      const sent: { url: string; init?: RequestInit }[] = [];
      new FakeCredentialHost().install(async (url, init) => {
        sent.push({ url, init });
        return new Response(null, { status: 204 });
      });
      const retirement = captureRetirement();
      const page = await freshPage();
      const loading = page.loadCredentialStore();
      await vi.waitFor(() => expect(retirement.seen).toHaveLength(1));

      const response = await retirement.seen[0]!.fetch('/api/auth/native-session/revoke', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"refreshToken":"r"}',
      });
      expect(response.status).toBe(204);
      expect(sent).toHaveLength(1);
      expect(sent[0]?.url).toBe(`${SERVICE_ORIGIN}/api/auth/native-session/revoke`);
      expect(sent[0]?.init).toMatchObject({ method: 'POST', body: '{"refreshToken":"r"}' });
      expect(sent[0]?.init?.signal).toBeInstanceOf(AbortSignal);

      retirement.finish(true);
      await loading;
    });

    it('gives up on a service that does not answer within 5 seconds', async () => {
      new FakeCredentialHost().install(
        (_url, init) =>
          new Promise<Response>((_resolve, reject) => {
            init?.signal?.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')));
          }),
      );
      const retirement = captureRetirement();
      const page = await freshPage();
      const loading = page.loadCredentialStore();
      await vi.waitFor(() => expect(retirement.seen).toHaveLength(1));

      vi.useFakeTimers();
      const request = retirement.seen[0]!.fetch('/api/auth/native-session/revoke-source', { method: 'POST' });
      let settled = false;
      const outcome = request
        .then(
          () => 'answered',
          (error: unknown) => (error instanceof DOMException ? error.name : 'other'),
        )
        .finally(() => {
          settled = true;
        });
      await vi.advanceTimersByTimeAsync(4_999);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await expect(outcome).resolves.toBe('AbortError');

      retirement.finish(false);
      await loading;
    });
  });
});

describe('credentialLoadProblem and loadCredentialsAgain', () => {
  it.each([
    ['a damaged record', 'The OS credential record cannot be read', 'unreadable'],
    ['a keyring that gave no answer', 'The OS credential store did not answer within 30 s; nothing was changed', 'keyring'],
    ['a keyring that refused', 'The OS credential store is unavailable', 'keyring'],
  ])('tells %s apart, and a later load that works clears it and announces the account', async (_case, text, problem) => {
    const host = new FakeCredentialHost({ [AUTH_TOKEN_KEY]: 'stored-token' }).fail('credentials_load', text).install();
    const page = await freshPage();
    await page.loadCredentialStore();
    expect(page.credentialLoadProblem()).toBe(problem);
    expect(page.credentialStore().get(AUTH_TOKEN_KEY)).toBeNull();

    expect(await page.loadCredentialsAgain()).toBe(problem);
    host.heal('credentials_load');
    const announced = vi.fn();
    window.addEventListener('kest:auth-changed', announced);
    expect(await page.loadCredentialsAgain()).toBeNull();
    window.removeEventListener('kest:auth-changed', announced);
    expect(page.credentialStore().get(AUTH_TOKEN_KEY)).toBe('stored-token');
    expect(announced).toHaveBeenCalledTimes(1);
    // Loading again writes nothing.
    expect(host.commands().filter((command) => command !== 'credentials_load')).toEqual([]);
  });
});
