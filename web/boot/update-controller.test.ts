import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DownloadEvent, OfferedUpdate } from '../bridge/desktop-bridge';
import { UpdateController, type UpdateDependencies, type UpdateState } from './update-controller';

const RECHECK = 1000;

// The bridge's updater as the controller sees it: each check answers what
// the test queued, each update downloads with the events it was given.
function fakeBridge() {
  const answers: (() => Promise<OfferedUpdate | null>)[] = [];
  const closed: string[] = [];
  let checks = 0;
  const offer = (version: string, events: DownloadEvent[], { fail = false, hold }: { fail?: boolean; hold?: Promise<void> } = {}) =>
    answers.push(async () => ({
      version,
      downloadAndInstall: async (onEvent) => {
        for (const event of events) onEvent(event);
        await hold;
        if (fail) throw new Error('signature mismatch');
      },
      close: async () => void closed.push(version),
    }));
  return {
    closed,
    get checks() {
      return checks;
    },
    none: () => answers.push(async () => null),
    unreachable: () => answers.push(async () => Promise.reject(new Error('could not reach'))),
    offer,
    check: () => {
      checks += 1;
      const next = answers.shift();
      return next === undefined ? Promise.resolve(null) : next();
    },
  };
}

function controllerOn(bridge: ReturnType<typeof fakeBridge>, relaunch: UpdateDependencies['relaunch'] = async () => {}) {
  const states: (UpdateState | null)[] = [];
  const controller = new UpdateController({
    appVersion: '1.6.17',
    check: bridge.check,
    relaunch,
    onState: (state) => states.push(state),
    recheckMs: RECHECK,
  });
  return { controller, states };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('UpdateController.run', () => {
  const downloading = (bytes: number, total?: number) => ({
    version: '1.6.18',
    phase: 'downloading',
    downloadedBytes: bytes,
    ...(total === undefined ? {} : { totalBytes: total }),
  });

  it.each([
    ['a length', 100, 100],
    ['0', 0, undefined],
    ['NaN', Number.NaN, undefined],
    ['Infinity', Number.POSITIVE_INFINITY, undefined],
    ['no length', undefined, undefined],
  ])('takes a total only from a finite length above 0 (%s)', async (_name, contentLength, total) => {
    const bridge = fakeBridge();
    bridge.offer('1.6.18', [
      { event: 'Started', data: contentLength === undefined ? {} : { contentLength } },
      { event: 'Progress', data: { chunkLength: 40 } },
      { event: 'Progress', data: { chunkLength: -5 } },
      { event: 'Progress', data: { chunkLength: 60 } },
      { event: 'Finished' },
    ]);
    const { controller, states } = controllerOn(bridge);
    await controller.check();
    expect(states).toEqual([
      { version: '1.6.17', phase: 'checking' },
      downloading(0),
      downloading(0, total),
      downloading(40, total),
      downloading(40, total),
      downloading(100, total),
      { version: '1.6.18', phase: 'installing' },
      { version: '1.6.18', phase: 'ready' },
    ]);
    expect(bridge.closed).toEqual(['1.6.18']);
  });

  it('is up to date when there is no update, and closes nothing', async () => {
    const bridge = fakeBridge();
    bridge.none();
    const { controller, states } = controllerOn(bridge);
    await controller.launch();
    expect(states.at(-1)).toEqual({ version: '1.6.17', phase: 'current' });
    expect(bridge.closed).toEqual([]);
  });

  it.each([
    ['before an update was found: the running version', (b: ReturnType<typeof fakeBridge>) => b.unreachable(), '1.6.17', []],
    [
      'after: the update’s version, and the update closed',
      (b: ReturnType<typeof fakeBridge>) => b.offer('1.6.18', [], { fail: true }),
      '1.6.18',
      ['1.6.18'],
    ],
  ])('fails %s', async (_name, arrange, version, closed) => {
    const bridge = fakeBridge();
    arrange(bridge);
    const { controller, states } = controllerOn(bridge);
    await controller.check();
    expect(states.at(-1)).toEqual({ version, phase: 'failed' });
    expect(bridge.closed).toEqual(closed);
    // A failed check may be tried again.
    bridge.none();
    await controller.check();
    expect(states.at(-1)).toEqual({ version: '1.6.17', phase: 'current' });
  });

  it('reports a recorded server version when the check fails before an update', async () => {
    const bridge = fakeBridge();
    bridge.unreachable();
    const { controller, states } = controllerOn(bridge);
    controller.serverVersion = '1.6.16';
    await controller.check();
    expect(states.at(-1)).toEqual({ version: '1.6.16', phase: 'failed' });
  });
});

describe('UpdateController.check', () => {
  it('joins a running check, and checks no more while downloading, installing or ready', async () => {
    const bridge = fakeBridge();
    let finish!: () => void;
    bridge.offer('1.6.18', [{ event: 'Started', data: {} }, { event: 'Finished' }], { hold: new Promise<void>((resolve) => (finish = resolve)) });
    const { controller } = controllerOn(bridge);
    const first = controller.check();
    expect(controller.check()).toBe(first);
    await vi.waitFor(() => expect(controller.current()?.phase).toBe('installing'));
    // The running check is the same promise whatever the phase: joined, not restarted.
    expect(controller.check()).toBe(first);
    finish();
    await first;
    expect(controller.current()?.phase).toBe('ready');
    await controller.check();
    await controller.launch();
    expect(bridge.checks).toBe(1);
  });

  it.each(['downloading', 'installing', 'ready'] as const)('does not check while %s', async (phase) => {
    const bridge = fakeBridge();
    const { controller } = controllerOn(bridge);
    controller.state = { version: '1.6.18', phase };
    await controller.check();
    expect(bridge.checks).toBe(0);
  });
});

describe('rechecks', () => {
  it('schedules one only with a recorded newer server version', async () => {
    const bridge = fakeBridge();
    bridge.none();
    const { controller } = controllerOn(bridge);
    await controller.check();
    await vi.advanceTimersByTimeAsync(RECHECK * 2);
    expect(bridge.checks).toBe(1);

    // A newer server version checks at once, then again after the period.
    bridge.none();
    bridge.none();
    controller.onServerVersion('1.6.18');
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.checks).toBe(2);
    await vi.advanceTimersByTimeAsync(RECHECK - 1);
    expect(bridge.checks).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.checks).toBe(3);

    // The same version again is no new reason to check; dispose stops the timer.
    controller.onServerVersion('1.6.18');
    controller.dispose();
    await vi.advanceTimersByTimeAsync(RECHECK * 2);
    expect(bridge.checks).toBe(3);
  });

  it('ignores a server version that is not newer', async () => {
    const bridge = fakeBridge();
    const { controller } = controllerOn(bridge);
    controller.onServerVersion('1.6.17');
    await vi.advanceTimersByTimeAsync(RECHECK * 2);
    expect(bridge.checks).toBe(0);
  });
});

describe('restart', () => {
  it('passes a refused relaunch to its caller and stays ready', async () => {
    const bridge = fakeBridge();
    bridge.offer('1.6.18', [{ event: 'Finished' }]);
    const { controller } = controllerOn(bridge, async () => Promise.reject(new Error('cannot restart')));
    await controller.check();
    await expect(controller.restart()).rejects.toThrow('cannot restart');
    expect(controller.current()).toEqual({ version: '1.6.18', phase: 'ready' });
  });
});

describe('desktopUpdater', () => {
  it('is one controller per page, made with the first callback', async () => {
    vi.resetModules();
    vi.doMock('../bridge/desktop-bridge', () => ({
      desktopBridge: async () => ({ updater: { check: async () => null, relaunch: async () => {} } }),
    }));
    const { desktopUpdater } = await import('./update-controller');
    const first = vi.fn();
    const second = vi.fn();
    const controller = desktopUpdater(first);
    expect(desktopUpdater(second)).toBe(controller);
    await controller.check();
    expect(first).toHaveBeenCalled();
    expect(second).not.toHaveBeenCalled();
    vi.doUnmock('../bridge/desktop-bridge');
  });
});
