import { describe, expect, it, vi } from 'vitest';
import { Keymap } from './keymap';

const press = (target: EventTarget, init: KeyboardEventInit) => {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  Object.defineProperty(event, 'target', { value: target });
  return event;
};

describe('Keymap', () => {
  it.each<[string, () => HTMLElement, KeyboardEventInit, string | null]>([
    ['Ctrl+Z on the page', () => document.body, { key: 'z', ctrlKey: true }, 'undo'],
    [
      'Ctrl+Shift+Z on a checkbox',
      () => Object.assign(document.createElement('input'), { type: 'checkbox' }),
      { key: 'Z', ctrlKey: true, shiftKey: true },
      'redo',
    ],
    ['Ctrl+Z in a text field', () => document.createElement('input'), { key: 'z', ctrlKey: true }, null],
    ['Ctrl+Z in a text area', () => document.createElement('textarea'), { key: 'z', ctrlKey: true }, null],
    ['Z alone', () => document.body, { key: 'z' }, null],
  ])('%s runs %s', (_case, target, init, ran) => {
    const keymap = new Keymap();
    const log: string[] = [];
    keymap.register('ctrl+z', () => log.push('undo'));
    keymap.register('ctrl+shift+z', () => log.push('redo'));
    const event = press(target(), init);
    expect(keymap.dispatch(event)).toBe(ran !== null);
    expect(log).toEqual(ran === null ? [] : [ran]);
    expect(event.defaultPrevented).toBe(ran !== null);
  });

  it('runs the newest registration, and the one before once it is gone', () => {
    const keymap = new Keymap();
    const older = vi.fn();
    const newer = vi.fn();
    keymap.register('ctrl+z', older);
    const remove = keymap.register('ctrl+z', newer);
    keymap.dispatch(press(document.body, { key: 'z', ctrlKey: true }));
    remove();
    keymap.dispatch(press(document.body, { key: 'z', ctrlKey: true }));
    expect([older.mock.calls.length, newer.mock.calls.length]).toEqual([1, 1]);
  });
});
