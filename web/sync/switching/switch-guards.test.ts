import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  assertCanSwitchWorkspace,
  hasSessionJournal,
  onBeforeWorkspaceSwitch,
  onWorkspaceSwitchRefusal,
  SWITCH_OVERLAY_ATTRIBUTE,
} from './switch-guards';
import { rejectionOf } from '../../testing/unit/rejection-of';

const DIALOG_OPEN = new Error('Close the open dialog before switching workspaces. Its draft has been kept.');
const UNSAVED = new Error(
  'Some edits have not reached this workspace’s storage. Their recovery journal has been kept. Please finish saving before switching.',
);

const registrations: (() => void)[] = [];
const register = (unregister: () => void) => registrations.push(unregister);

afterEach(() => {
  for (const unregister of registrations.splice(0)) unregister();
  document.body.innerHTML = '';
});

describe('assertCanSwitchWorkspace', () => {
  // Every hook notes when it ran; flush hooks settle in the order given by their delays,
  // counted in microtask turns so that a loaded machine cannot reorder them.
  function hooks(refusals: (string | null)[], flushes: { delay: number; fail?: string }[]) {
    const log: string[] = [];
    refusals.forEach((text, n) =>
      register(
        onWorkspaceSwitchRefusal(() => {
          log.push(`refusal ${n}`);
          return text;
        }),
      ),
    );
    flushes.forEach(({ delay, fail }, n) =>
      register(
        onBeforeWorkspaceSwitch(async () => {
          log.push(`flush ${n} start`);
          for (let turn = 0; turn <= delay; turn += 1) await Promise.resolve();
          log.push(`flush ${n} end`);
          if (fail !== undefined) throw new Error(fail);
        }),
      ),
    );
    return log;
  }

  it.each<[string, string, (string | null)[], { delay: number; fail?: string }[], Error | null, string[]]>([
    ['an open modal element', '<div aria-modal="true"></div>', [null], [{ delay: 0 }], DIALOG_OPEN, []],
    ['an open dialog element', '<dialog open></dialog>', [null], [{ delay: 0 }], DIALOG_OPEN, []],
    [
      'the switch overlay alone',
      `<div ${SWITCH_OVERLAY_ATTRIBUTE} aria-modal="true"><dialog open></dialog></div><dialog></dialog>`,
      [null],
      [{ delay: 0 }],
      null,
      ['refusal 0', 'flush 0 start', 'flush 0 end'],
    ],
    [
      'a refusal',
      '',
      [null, 'Finish the import first.', 'never asked'],
      [{ delay: 0 }],
      new Error('Finish the import first.'),
      ['refusal 0', 'refusal 1'],
    ],
    [
      'flush hooks failing',
      '',
      [],
      [{ delay: 10, fail: 'first by registration' }, { delay: 0, fail: 'first to fail' }, { delay: 5 }],
      new Error('first by registration'),
      ['flush 0 start', 'flush 1 start', 'flush 2 start', 'flush 1 end', 'flush 2 end', 'flush 0 end'],
    ],
  ])('with %s', async (_case, html, refusals, flushes, expected, ran) => {
    document.body.innerHTML = html;
    const log = hooks(refusals, flushes);
    if (expected === null) await assertCanSwitchWorkspace();
    else expect(await rejectionOf(assertCanSwitchWorkspace())).toEqual(expected);
    expect(log).toEqual(ran);
  });

  it('asks a hook no more once it is unregistered', async () => {
    const unregister = onWorkspaceSwitchRefusal(() => 'refused');
    expect(await rejectionOf(assertCanSwitchWorkspace())).toEqual(new Error('refused'));
    unregister();
    await assertCanSwitchWorkspace();
  });
});

describe('hasSessionJournal', () => {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
  });

  it.each<[string, string | null, string[], boolean]>([
    ['a key of this window’s session', 'own', ['kest.flat-v1.journal.ws.own.1'], true],
    ['only keys of another session', 'own', ['kest.flat-v1.journal.ws.other.1'], false],
    ['no stored session and another session’s key', null, ['kest.flat-v1.journal.ws.other.1'], true],
    ['keys of "ws2" only, asked for "ws"', 'own', ['kest.flat-v1.journal.ws2.own.1'], false],
    ['keys of "ws2" only and no stored session', null, ['kest.flat-v1.journal.ws2.other.1'], false],
    ['no key at all', 'own', [], false],
  ])('with %s', (_case, session, keys, refused) => {
    if (session !== null) sessionStorage.setItem('kest.flat-v1.journal.session', session);
    for (const key of keys) localStorage.setItem(key, '{}');
    if (refused) expect(() => hasSessionJournal('ws')).toThrow(UNSAVED);
    else expect(hasSessionJournal('ws')).toBeUndefined();
    // Reading makes no session id.
    expect(sessionStorage.getItem('kest.flat-v1.journal.session')).toBe(session);
  });

  it('refuses when local storage cannot be listed, since unsaved edits cannot be ruled out', () => {
    vi.spyOn(window, 'localStorage', 'get').mockReturnValue({
      get length(): number {
        throw new DOMException('denied', 'SecurityError');
      },
    } as unknown as Storage);
    expect(() => hasSessionJournal('ws')).toThrow(/recovery journal cannot be read/);
    vi.restoreAllMocks();
  });
});
