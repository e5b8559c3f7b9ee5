import { afterEach, describe, expect, it } from 'vitest';
import { openCaptureSession } from '../../engine/capture-sessions';
import { draftCheckpointLockName, withDraftCheckpointLock } from './draft-checkpoint-lock';
import { FakeWebLocks, installWebLocks } from '../../testing/fakes/web-locks';
import { rejectionOf } from '../../testing/unit/rejection-of';

const HELD_ELSEWHERE = new Error('Close capture in the other windows before taking a recovery snapshot. All drafts have been kept.');
const CAPTURE_OPEN = new Error('Close capture before taking a recovery snapshot. Its draft has been kept.');

let uninstall = () => {};
afterEach(() => uninstall());

describe('withDraftCheckpointLock', () => {
  it('names the lock after the URI-encoded workspace id', () => {
    expect(draftCheckpointLockName('w 1/é')).toBe('kest:vault:w%201%2F%C3%A9:draft-checkpoint');
  });

  it('asks the lock only if free, runs the task while holding it and answers its result', async () => {
    const locks = new FakeWebLocks();
    uninstall = installWebLocks(locks);
    const name = draftCheckpointLockName('ws');
    expect(await withDraftCheckpointLock('ws', () => (locks.isHeld(name) ? 'held' : 'not held'))).toBe('held');
    expect(locks.requests).toEqual([{ name, options: { ifAvailable: true } }]);
    expect(locks.isHeld(name)).toBe(false);
  });

  it('refuses a second call in this window while the first holds the lock', async () => {
    uninstall = installWebLocks(new FakeWebLocks());
    let finish = () => {};
    const first = withDraftCheckpointLock('ws', () => new Promise<string>((resolve) => (finish = () => resolve('first'))));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(await rejectionOf(withDraftCheckpointLock('ws', () => 'second'))).toEqual(HELD_ELSEWHERE);
    finish();
    expect(await first).toBe('first');
  });

  it.each([
    ['another window holds the lock', HELD_ELSEWHERE],
    ['quick capture of the workspace is open in this window', CAPTURE_OPEN],
  ])('fails without running the task while %s', async (which, refusal) => {
    const locks = new FakeWebLocks();
    uninstall = installWebLocks(locks);
    const capture = which.startsWith('quick') ? openCaptureSession('ws') : () => {};
    const release = which.startsWith('another') ? await locks.hold(draftCheckpointLockName('ws')) : () => {};
    let ran = false;
    const error = await rejectionOf(withDraftCheckpointLock('ws', () => (ran = true)));
    capture();
    release();
    expect(error).toEqual(refusal);
    expect(ran).toBe(false);
    // The capture check comes first: no lock is asked for then.
    expect(locks.requests.length).toBe(which.startsWith('quick') ? 0 : 2);
  });

  it('without named locks runs the tasks of one workspace one after the other, failed ones included', async () => {
    const order: string[] = [];
    const step =
      (name: string, fail = false) =>
      async () => {
        order.push(`${name} start`);
        await new Promise((resolve) => setTimeout(resolve, 5));
        order.push(`${name} end`);
        if (fail) throw new Error(name);
        return name;
      };
    const results = await Promise.allSettled([
      withDraftCheckpointLock('ws', step('a', true)),
      withDraftCheckpointLock('ws', step('b')),
      withDraftCheckpointLock('other', step('x')),
    ]);
    expect(results.map((result) => (result.status === 'fulfilled' ? result.value : (result.reason as Error).message))).toEqual(['a', 'b', 'x']);
    expect(order.filter((entry) => !entry.startsWith('x'))).toEqual(['a start', 'a end', 'b start', 'b end']);
    // Another workspace's lock is another chain.
    expect(order.indexOf('x start')).toBeLessThan(order.indexOf('a end'));
  });
});
