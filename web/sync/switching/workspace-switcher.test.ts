import { autorun } from 'mobx';
import { afterEach, describe, expect, it } from 'vitest';
import { onBeforeWorkspaceSwitch } from './switch-guards';
import {
  currentWorkspaceSwitcher,
  isSwitchingWorkspace,
  openWorkspace,
  registerWorkspaceSwitcher,
  subscribeWorkspaceSwitcher,
} from './workspace-switcher';
import { rejectionOf } from '../../testing/unit/rejection-of';

const STILL_OPENING = new Error('The workspace is still opening. Please try again in a moment.');

const cleanups: (() => void)[] = [];
afterEach(() => {
  for (const cleanup of cleanups.splice(0).reverse()) cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

function switcher(current: string | null) {
  const log: string[] = [];
  let release = () => {};
  const switched = new Promise<void>((resolve) => (release = resolve));
  const registered = {
    currentId: () => current,
    switchTo: async (id: string) => {
      log.push(`switch to ${id} (switching: ${isSwitchingWorkspace()})`);
      await switched;
    },
  };
  cleanups.push(registerWorkspaceSwitcher(registered));
  return { log, release, registered };
}

describe('openWorkspace', () => {
  it('refuses without a switcher, and tells subscribers when one comes and goes', async () => {
    let told = 0;
    cleanups.push(subscribeWorkspaceSwitcher(() => (told += 1)));
    expect(await rejectionOf(openWorkspace('w2'))).toEqual(STILL_OPENING);
    const { registered } = switcher('w1');
    expect(currentWorkspaceSwitcher()).toBe(registered);
    cleanups.pop()!();
    expect(currentWorkspaceSwitcher()).toBeNull();
    expect(told).toBe(2);
  });

  it('resolves at once for the open workspace', async () => {
    const { log } = switcher('w1');
    await openWorkspace('w1');
    expect(log).toEqual([]);
    expect(isSwitchingWorkspace()).toBe(false);
  });

  it('switches through the guards, observably switching throughout, and refuses a second switch meanwhile', async () => {
    const { log, release } = switcher('w1');
    const seen: boolean[] = [];
    cleanups.push(autorun(() => void seen.push(isSwitchingWorkspace())));
    cleanups.push(onBeforeWorkspaceSwitch(() => void log.push(`flush (switching: ${isSwitchingWorkspace()})`)));
    const first = openWorkspace('w2');
    expect(await rejectionOf(openWorkspace('w3'))).toEqual(STILL_OPENING);
    await new Promise((resolve) => setTimeout(resolve, 0));
    release();
    await first;
    expect(log).toEqual(['flush (switching: true)', 'switch to w2 (switching: true)']);
    expect(seen).toEqual([false, true, false]);
  });

  it("refuses while this window's edits of the open workspace are unsaved, and switches no more", async () => {
    const { log } = switcher('w1');
    sessionStorage.setItem('kest.flat-v1.journal.session', 'own');
    localStorage.setItem('kest.flat-v1.journal.w1.own.1', '{}');
    expect(((await rejectionOf(openWorkspace('w2'))) as Error).message).toMatch(/^Some edits have not reached/);
    expect(log).toEqual([]);
    expect(isSwitchingWorkspace()).toBe(false);
  });
});
