// The window theme the root asks the host for, seen at the transport.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEVICE_MODE_KEY } from '../frame/theme';
import { ThemeRoot } from './theme-root';

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('ThemeRoot', () => {
  it('asks for the window theme once, with the stored mode', async () => {
    window.localStorage.setItem(DEVICE_MODE_KEY, 'dark');
    const requests: unknown[] = [];
    vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
      if (decodeURIComponent(String(input)) === 'ipc://localhost/plugin:window|set_theme') requests.push(JSON.parse(String(init.body)));
      return new Response('null', { status: 200 });
    });
    render(<ThemeRoot>page</ThemeRoot>);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(requests).toEqual([{ value: 'dark' }]);
    expect(document.documentElement.dataset.theme).toBe('dark');
  });
});
