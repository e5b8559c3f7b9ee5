import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CHUNK_RELOAD_KEY, installChunkReloadGuard, loadPart } from './lazy-part';

const NOW = 1_800_000_000_000;
const failure = new TypeError('Importing a module script failed.');
const settledWithin = async <T>(promise: Promise<T>) =>
  Promise.race([
    promise.then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    ),
    new Promise((resolve) => setTimeout(() => resolve('pending'), 20)),
  ]);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  sessionStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('loadPart under the chunk reload guard', () => {
  it.each<[string, string | null, boolean, 'pending' | 'rethrown', string | null, number]>([
    ['no stamp: reloads and leaves the load pending', null, true, 'pending', String(NOW), 1],
    ['a stamp 5 s old: the failure is the caller’s', String(NOW - 5_000), true, 'rethrown', String(NOW - 5_000), 0],
    ['a stamp 11 s old: reloads again', String(NOW - 11_000), true, 'pending', String(NOW), 1],
    ['a held reload: the failure is the caller’s at once', null, false, 'rethrown', String(NOW), 1],
  ])('%s', async (_case, stamp, reloads, outcome, stored, asked) => {
    if (stamp !== null) sessionStorage.setItem(CHUNK_RELOAD_KEY, stamp);
    const action = vi.fn(async () => reloads);
    installChunkReloadGuard(action);
    const result = await settledWithin(loadPart(() => Promise.reject(failure)));
    expect(result).toEqual(outcome === 'pending' ? 'pending' : { error: failure });
    expect(sessionStorage.getItem(CHUNK_RELOAD_KEY)).toBe(stored);
    expect(action).toHaveBeenCalledTimes(asked);
  });

  it('passes the failure on without reloading when the stamp cannot be kept', async () => {
    vi.spyOn(window, 'sessionStorage', 'get').mockReturnValue({
      getItem: () => null,
      setItem: () => {
        throw new DOMException('quota', 'QuotaExceededError');
      },
    } as unknown as Storage);
    const action = vi.fn(async () => true);
    installChunkReloadGuard(action);
    expect(await settledWithin(loadPart(() => Promise.reject(failure)))).toEqual({ error: failure });
    expect(action).not.toHaveBeenCalled();
  });

  it('answers a part that loads, and asks nothing', async () => {
    const action = vi.fn(async () => true);
    installChunkReloadGuard(action);
    expect(await loadPart(async () => 'part')).toBe('part');
    expect(action).not.toHaveBeenCalled();
  });
});
