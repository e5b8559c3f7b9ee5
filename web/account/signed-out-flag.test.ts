import { afterEach, describe, expect, it, vi } from 'vitest';
import { clearSignedOutFlag, isSignedOutFlag, SIGNED_OUT_KEY, setSignedOutFlag } from './signed-out-flag';

afterEach(() => {
  vi.restoreAllMocks();
  window.localStorage.clear();
});

describe('the signed-out flag', () => {
  it('is "1" in local storage while set, and absent once cleared', () => {
    expect(isSignedOutFlag()).toBe(false);
    setSignedOutFlag();
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe('1');
    expect(isSignedOutFlag()).toBe(true);
    clearSignedOutFlag();
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBeNull();
    expect(isSignedOutFlag()).toBe(false);
  });

  it('swallows storage failures: a failed write leaves the flag as it was', () => {
    setSignedOutFlag();
    const real = window.localStorage;
    const denied = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    const getter = vi.spyOn(window, 'localStorage', 'get');
    getter.mockReturnValue({ getItem: (key: string) => real.getItem(key), setItem: denied, removeItem: denied } as unknown as Storage);
    expect(() => clearSignedOutFlag()).not.toThrow();
    expect(isSignedOutFlag()).toBe(true);
    getter.mockImplementation(denied);
    expect(isSignedOutFlag()).toBe(false);
    expect(() => setSignedOutFlag()).not.toThrow();
  });
});
