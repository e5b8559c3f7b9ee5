import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { CATALOG_KEY, onWorkspaceSwitchRefusal } from '../sync';
import { prepareReload, UPDATE_HELD, UPDATE_HELD_EVENT } from './reload';
import { TOAST_EVENT } from './toast';

let told: string[];
const onToast = (event: Event) => told.push(`toast: ${(event as CustomEvent<string>).detail}`);
const onHeld = () => told.push('held');
const removers: (() => void)[] = [];

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  document.body.innerHTML = '';
  told = [];
  window.addEventListener(TOAST_EVENT, onToast);
  window.addEventListener(UPDATE_HELD_EVENT, onHeld);
});
afterEach(() => {
  window.removeEventListener(TOAST_EVENT, onToast);
  window.removeEventListener(UPDATE_HELD_EVENT, onHeld);
  for (const remove of removers.splice(0)) remove();
});

const activeLocal = (state: string) =>
  localStorage.setItem(
    CATALOG_KEY,
    JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: { vault: { syncIntent: 'off' }, initialization: { state } } } }),
  );

describe('prepareReload', () => {
  it.each<[string, () => void, boolean]>([
    ['nothing open, no workspace', () => {}, true],
    ['an active workspace that is ready', () => activeLocal('ready'), true],
    ['an open modal element', () => (document.body.innerHTML = '<div aria-modal="true"></div>'), false],
    ['a refusal hook', () => removers.push(onWorkspaceSwitchRefusal(() => 'An import is running.')), false],
    ['the active workspace not "ready"', () => activeLocal('pending'), false],
    [
      'a journal key of this window’s session',
      () => {
        activeLocal('ready');
        sessionStorage.setItem('kest.flat-v1.journal.session', 'own');
        localStorage.setItem('kest.flat-v1.journal.w1.own.1', '{}');
      },
      false,
    ],
  ])('with %s', async (_case, given, allowed) => {
    given();
    expect(await prepareReload()).toBe(allowed);
    expect(told).toEqual(allowed ? [] : [`toast: ${UPDATE_HELD}`, 'held']);
  });

  it('holds silently when asked to', async () => {
    activeLocal('pending');
    expect(await prepareReload({ silent: true })).toBe(false);
    expect(told).toEqual([]);
  });
});
