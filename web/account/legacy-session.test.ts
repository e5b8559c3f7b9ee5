import { afterEach, describe, expect, it, vi } from 'vitest';
import { AUTH_TOKEN_KEY, CREDENTIAL_MIGRATION_KEY } from './credential-keys';
import { LocalCredentialStore } from './credential-store';
import { retireLegacySession } from './legacy-session';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('retireLegacySession, before the device-session work lands', () => {
  it.each([
    { name: 'no marker', marker: null, done: true },
    { name: 'an empty marker', marker: '', done: true },
    { name: 'the native marker', marker: 'pending-session-rotation', done: false },
  ])('with $name answers $done and changes nothing', async ({ marker, done }) => {
    const store = new LocalCredentialStore();
    await store.set(AUTH_TOKEN_KEY, 'legacy-token');
    if (marker !== null) await store.set(CREDENTIAL_MIGRATION_KEY, marker);
    const fetch = vi.fn<(path: string, init?: RequestInit) => Promise<Response>>();
    const set = vi.spyOn(store, 'set');
    const remove = vi.spyOn(store, 'remove');

    await expect(retireLegacySession(store, fetch)).resolves.toBe(done);
    expect(fetch).not.toHaveBeenCalled();
    expect(set).not.toHaveBeenCalled();
    expect(remove).not.toHaveBeenCalled();
    expect(store.get(AUTH_TOKEN_KEY)).toBe('legacy-token');
    expect(store.get(CREDENTIAL_MIGRATION_KEY)).toBe(marker);
  });
});
