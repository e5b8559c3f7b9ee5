import { afterEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_ORIGIN } from '../build-settings';
import { beginSignInRedirect, clearRedirectingFlag, consumeSignedInHash, downloadPageUrl, REDIRECTING_KEY, signInPageUrl } from './sign-in-redirect';

afterEach(() => {
  vi.restoreAllMocks();
  window.sessionStorage.clear();
  window.history.replaceState(null, '', '/');
});

describe('sign-in redirects', () => {
  it('name the service pages, sign-in with the desktop origin marker', () => {
    expect(signInPageUrl()).toBe(`${SERVICE_ORIGIN}/sign-in?origin=desktop`);
    expect(downloadPageUrl()).toBe(`${SERVICE_ORIGIN}/get`);
  });

  it('start once per window until the flag is cleared', () => {
    expect(beginSignInRedirect()).toBe(true);
    expect(window.sessionStorage.getItem(REDIRECTING_KEY)).toBe('1');
    expect(beginSignInRedirect()).toBe(false);
    clearRedirectingFlag();
    expect(beginSignInRedirect()).toBe(true);
  });

  it('may always start where session storage cannot be used', () => {
    vi.spyOn(window, 'sessionStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(beginSignInRedirect()).toBe(true);
    expect(beginSignInRedirect()).toBe(true);
    expect(() => clearRedirectingFlag()).not.toThrow();
  });

  it.each([
    { hash: '#signed-in', consumed: true, after: '/index.html?x=1' },
    { hash: '#signed-in-later', consumed: false, after: '/index.html?x=1#signed-in-later' },
    { hash: '', consumed: false, after: '/index.html?x=1' },
  ])('consume the fragment $hash: $consumed', ({ hash, consumed, after }) => {
    window.history.replaceState({ keep: 'state' }, '', `/index.html?x=1${hash}`);
    expect(consumeSignedInHash()).toBe(consumed);
    const { pathname, search, hash: left } = window.location;
    expect(pathname + search + left).toBe(after);
    expect(window.history.state).toEqual({ keep: 'state' });
  });
});
