import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appearanceStore, applyTheme, storedThemeMode, type ThemeMode } from './theme';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('storedThemeMode', () => {
  it.each<[string, Record<string, string>, string | null, ThemeMode]>([
    ['nothing stored', {}, null, 'system'],
    ['the device’s mode', { 'appearance.local': 'dark' }, null, 'dark'],
    ['the account’s mode over the device’s', { 'appearance.local': 'dark', 'appearance.account.ada': 'light' }, 'ada', 'light'],
    ['another account’s mode is not this one’s', { 'appearance.local': 'dark', 'appearance.account.bo': 'light' }, 'ada', 'dark'],
    ['an unknown value', { 'appearance.local': 'sepia' }, null, 'system'],
  ])('with %s', (_case, stored, accountId, mode) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    expect(storedThemeMode(accountId)).toBe(mode);
  });

  it('is "system" when storage refuses', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(storedThemeMode(null)).toBe('system');
  });
});

describe('applyTheme', () => {
  it.each<[ThemeMode, boolean, string, string]>([
    ['system', true, 'dark', '#121416'],
    ['system', false, 'light', '#fafbfc'],
    ['light', true, 'light', '#fafbfc'],
    ['dark', false, 'dark', '#121416'],
  ])('%s with the desktop preferring dark %s looks %s', (mode, dark, theme, color) => {
    applyTheme(mode, dark);
    expect(document.documentElement.dataset.theme).toBe(theme);
    expect(document.documentElement.style.colorScheme).toBe(theme);
    expect(document.querySelector<HTMLMetaElement>('meta[name="theme-color"]')?.content).toBe(color);
  });
});

describe('appearanceStore', () => {
  it('follows the account, and reads the device’s mode again only when forced', () => {
    const told = vi.fn();
    const stop = appearanceStore.subscribe(told);
    localStorage.setItem('appearance.local', 'dark');
    appearanceStore.activate(null, true);
    expect(appearanceStore.snapshot()).toEqual({ mode: 'dark', accountId: null, pending: false });
    localStorage.setItem('appearance.account.ada', 'light');
    appearanceStore.activate('ada');
    expect(appearanceStore.snapshot().mode).toBe('light');
    localStorage.setItem('appearance.local', 'system');
    appearanceStore.activate(null);
    expect(appearanceStore.snapshot().mode).toBe('dark');
    appearanceStore.activate(null, true);
    expect(appearanceStore.snapshot().mode).toBe('system');
    stop();
    expect(told).toHaveBeenCalledTimes(4);
  });
});
