import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { desktopBridge } from '../bridge/desktop-bridge';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, INSTALLATION_HANDLE_KEY } from './credential-keys';
import { type CredentialStore, LocalCredentialStore, type NativeCredentials, NativeCredentialStore } from './credential-store';
import { FakeCredentialHost } from '../testing/fakes/fake-credential-host';

const SECRET = 'eyJhbGciOiJIUzI1NiJ9.secret-token-7f3a';

beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

// The same contract, run against both stores, so that the memory store cannot
// drift from the one over the host's record.
const backends: { name: string; make: () => Promise<{ store: CredentialStore; host?: FakeCredentialHost }> }[] = [
  { name: 'LocalCredentialStore', make: async () => ({ store: new LocalCredentialStore() }) },
  {
    name: 'NativeCredentialStore over the desktop bridge',
    make: async () => {
      const host = new FakeCredentialHost().install();
      const store = new NativeCredentialStore((await desktopBridge()).credentials, () => {});
      return { store, host };
    },
  },
];

describe.each(backends)('$name keeps the CredentialStore contract', ({ make }) => {
  it('answers null, not undefined, for a key never set', async () => {
    const { store } = await make();
    await store.load();
    expect(store.get(AUTH_TOKEN_KEY)).toBeNull();
  });

  it('sets, replaces and removes string values, the empty string among them', async () => {
    const { store } = await make();
    await store.load();
    const profile = JSON.stringify({ id: 'u1', email: 'a@b.c', platformRole: 'member' });

    await store.set(AUTH_PROFILE_KEY, profile);
    await store.set(AUTH_TOKEN_KEY, 'first');
    await store.set(AUTH_TOKEN_KEY, 'second');
    await store.set(INSTALLATION_HANDLE_KEY, '');
    expect([store.get(AUTH_PROFILE_KEY), store.get(AUTH_TOKEN_KEY), store.get(INSTALLATION_HANDLE_KEY)]).toEqual([profile, 'second', '']);

    await store.remove(AUTH_TOKEN_KEY);
    expect(store.get(AUTH_TOKEN_KEY)).toBeNull();
    await expect(store.remove('never.set')).resolves.toBeUndefined();
  });

  it('answers a set at once, before its promise settles', async () => {
    const { store } = await make();
    await store.load();
    const written = store.set(AUTH_TOKEN_KEY, SECRET);
    expect(store.get(AUTH_TOKEN_KEY)).toBe(SECRET);
    await written;
  });

  it('puts nothing in local or session storage', async () => {
    const { store } = await make();
    await store.load();
    await store.set(AUTH_TOKEN_KEY, SECRET);
    await store.set(AUTH_PROFILE_KEY, '{"id":"u1"}');
    expect(storedTexts()).toEqual([]);
  });
});

describe('LocalCredentialStore', () => {
  it('keeps nothing beyond the page: a new store starts empty', async () => {
    await new LocalCredentialStore().set(AUTH_TOKEN_KEY, SECRET);
    expect(new LocalCredentialStore().get(AUTH_TOKEN_KEY)).toBeNull();
  });
});

function storedTexts(): string[] {
  const texts: string[] = [];
  for (const storage of [window.localStorage, window.sessionStorage]) {
    for (let i = 0; i < storage.length; i += 1) {
      const key = storage.key(i);
      if (key !== null) texts.push(key, storage.getItem(key) ?? '');
    }
  }
  return texts;
}

// A credentials member whose every answer the test settles by hand.
function heldCredentials(entries: Record<string, string> = {}) {
  const pending: { op: string; args: string[]; resolve: () => void; reject: (error: unknown) => void }[] = [];
  const hold = (op: string, args: string[]) =>
    new Promise<null>((resolve, reject) => pending.push({ op, args, resolve: () => resolve(null), reject }));
  const credentials = {
    loadAll: vi.fn(async () => ({ ...entries })),
    set: vi.fn((key: string, value: string) => hold('set', [key, value])),
    remove: vi.fn((key: string) => hold('remove', [key])),
  } satisfies NativeCredentials;
  return { credentials, pending };
}

describe('NativeCredentialStore', () => {
  it('loads the whole record once and reads from memory after that', async () => {
    const host = new FakeCredentialHost({ [AUTH_TOKEN_KEY]: SECRET, [AUTH_PROFILE_KEY]: '{"id":"u1"}' }).install();
    const store = new NativeCredentialStore((await desktopBridge()).credentials, () => {});
    expect(store.get(AUTH_TOKEN_KEY)).toBeNull();

    await store.load();
    for (let i = 0; i < 3; i += 1) expect(store.get(AUTH_TOKEN_KEY)).toBe(SECRET);
    expect(store.get(AUTH_PROFILE_KEY)).toBe('{"id":"u1"}');
    expect(host.commands()).toEqual(['credentials_load']);
  });

  it('replaces the memory map by what the record holds', async () => {
    const { credentials } = heldCredentials({ [AUTH_PROFILE_KEY]: 'stored' });
    const store = new NativeCredentialStore(credentials, () => {});
    void store.set(AUTH_TOKEN_KEY, 'set before the load');
    await store.load();
    expect(store.get(AUTH_TOKEN_KEY)).toBeNull();
    expect(store.get(AUTH_PROFILE_KEY)).toBe('stored');
  });

  it('changes memory first, then hands back the native promise', async () => {
    const { credentials, pending } = heldCredentials({ [AUTH_PROFILE_KEY]: 'profile' });
    const store = new NativeCredentialStore(credentials, () => {});
    await store.load();

    let setSettled = false;
    const setting = store.set(AUTH_TOKEN_KEY, SECRET).then(() => {
      setSettled = true;
    });
    const removing = store.remove(AUTH_PROFILE_KEY);
    expect(store.get(AUTH_TOKEN_KEY)).toBe(SECRET);
    expect(store.get(AUTH_PROFILE_KEY)).toBeNull();
    // Issued at once and in call order, each one command.
    expect(pending.map(({ op, args }) => [op, ...args])).toEqual([
      ['set', AUTH_TOKEN_KEY, SECRET],
      ['remove', AUTH_PROFILE_KEY],
    ]);

    await Promise.resolve();
    expect(setSettled).toBe(false);
    pending[0]?.resolve();
    pending[1]?.resolve();
    await Promise.all([setting, removing]);
    expect(setSettled).toBe(true);
  });

  it('keeps a change in memory when the native write fails, and rejects with the host text only', async () => {
    const host = new FakeCredentialHost({ [AUTH_PROFILE_KEY]: 'profile' }).install();
    const store = new NativeCredentialStore((await desktopBridge()).credentials, () => {});
    await store.load();
    host.fail('credential_set', 'Could not update the OS credential store');
    host.fail('credential_delete', 'Could not update the OS credential store');

    const setError = await store.set(AUTH_TOKEN_KEY, SECRET).catch((error: unknown) => error);
    const removeError = await store.remove(AUTH_PROFILE_KEY).catch((error: unknown) => error);
    expect([setError, removeError]).toEqual(['Could not update the OS credential store', 'Could not update the OS credential store']);
    expect(store.get(AUTH_TOKEN_KEY)).toBe(SECRET);
    expect(store.get(AUTH_PROFILE_KEY)).toBeNull();
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false);
  });

  it.each([
    { name: 'the host refuses', failure: 'The OS credential store is unavailable' as unknown, message: 'The OS credential store is unavailable' },
    { name: 'the record is damaged', failure: 'The OS credential record cannot be read', message: 'The OS credential record cannot be read' },
    { name: 'the bridge throws an error', failure: new TypeError('Load failed'), message: 'TypeError: Load failed' },
  ])('never rejects a load; when $name it reports credentials.loadError and stays signed out', async ({ failure, message }) => {
    const report = vi.fn();
    const { credentials } = heldCredentials();
    credentials.loadAll.mockRejectedValueOnce(failure);
    const store = new NativeCredentialStore(credentials, report);

    await expect(store.load()).resolves.toBeUndefined();
    expect(report).toHaveBeenCalledExactlyOnceWith('credentials.loadError', { message });
    expect(store.get(AUTH_TOKEN_KEY)).toBeNull();
  });

  it('reports to the boot trace by default, and later writes still reach the host', async () => {
    const host = new FakeCredentialHost().install().fail('credentials_load', 'The OS credential store is unavailable');
    const store = new NativeCredentialStore((await desktopBridge()).credentials);
    await store.load();

    const trace = JSON.parse(window.localStorage.getItem('kest:boot') ?? '[]') as { step: string; detail?: unknown }[];
    expect(trace.at(-1)).toMatchObject({ step: 'credentials.loadError', detail: { message: 'The OS credential store is unavailable' } });

    host.heal('credentials_load');
    await store.set(AUTH_TOKEN_KEY, SECRET);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(SECRET);

    // A secret goes to the host and nowhere else the page keeps text, not even
    // when the host refuses it.
    host.fail('credential_set', 'Could not update the OS credential store');
    const error = await store.set(AUTH_TOKEN_KEY, `${SECRET}-renewed`).catch((failure: unknown) => failure);
    expect(String(error)).not.toContain(SECRET);
    expect(storedTexts().some((text) => text.includes(SECRET))).toBe(false);
  });
});
