import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BootStepRecord } from './boot-trace';

type BootTraceModule = typeof import('./boot-trace');

// Every test is a fresh page load: the module's memory starts empty, while
// local storage keeps whatever earlier "loads" of the same test left there.
async function loadPage(): Promise<BootTraceModule> {
  vi.resetModules();
  return import('./boot-trace');
}

function stored(key = 'kest:boot'): BootStepRecord[] {
  return JSON.parse(window.localStorage.getItem(key) ?? '[]') as BootStepRecord[];
}

function steps(records: BootStepRecord[]): string[] {
  return records.map((record) => record.step);
}

// The page's storage, seen through a stand-in whose chosen methods fail the
// way a full or disabled storage does; everything else reaches the real one.
function standInStorage(...refused: ('getItem' | 'setItem')[]) {
  const real = window.localStorage;
  const refuse = () => {
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  };
  const writes: string[] = [];
  const standIn = {
    getItem: refused.includes('getItem') ? refuse : (key: string) => real.getItem(key),
    setItem: refused.includes('setItem')
      ? refuse
      : (key: string, value: string) => {
          writes.push(key);
          real.setItem(key, value);
        },
    removeItem: (key: string) => real.removeItem(key),
  } as unknown as Storage;
  const spy = vi.spyOn(window, 'localStorage', 'get').mockReturnValue(standIn);
  return { writes, restore: () => spy.mockRestore() };
}

beforeEach(() => {
  window.localStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('the ring', () => {
  it('keeps the last 80 steps', async () => {
    const { traceBootStep } = await loadPage();
    for (let i = 0; i <= 80; i += 1) traceBootStep(`step-${i}`);

    const records = stored();
    expect(records).toHaveLength(80);
    expect(records[0]?.step).toBe('step-1');
    expect(records[79]?.step).toBe('step-80');
    expect(records.every((record) => record.n === 1 && !('detail' in record))).toBe(true);
  });

  it('counts a run of the same step in one record and writes it every 25th time', async () => {
    const { traceBootStep } = await loadPage();
    traceBootStep('bootstrap');
    traceBootStep('alive');
    const afterFirst = window.localStorage.getItem('kest:boot');
    expect(stored().at(-1)).toMatchObject({ step: 'alive', n: 1 });

    const watched = standInStorage();
    for (let i = 2; i <= 24; i += 1) traceBootStep('alive');
    expect(watched.writes).toEqual([]);
    expect(window.localStorage.getItem('kest:boot')).toBe(afterFirst);

    traceBootStep('alive');
    expect(watched.writes).toEqual(['kest:boot']);
    expect(steps(stored())).toEqual(['bootstrap', 'alive']);
    expect(stored().at(-1)).toMatchObject({ step: 'alive', n: 25 });
  });

  it.each([
    {
      name: 'a repeat with a detail makes a new record',
      trace: [
        ['open', { id: 1 }],
        ['open', { id: 2 }],
      ],
      written: [
        { step: 'open', n: 1, detail: { id: 1 } },
        { step: 'open', n: 1, detail: { id: 2 } },
      ],
    },
    {
      name: 'a repeat without a detail is counted into the record before it, unwritten until the 25th',
      trace: [['open', { id: 1 }], ['open']],
      written: [{ step: 'open', n: 1, detail: { id: 1 } }],
    },
    {
      name: 'another step in between starts a new run',
      trace: [['alive'], ['render'], ['alive']],
      written: [
        { step: 'alive', n: 1 },
        { step: 'render', n: 1 },
        { step: 'alive', n: 1 },
      ],
    },
  ] as { name: string; trace: [string, Record<string, unknown>?][]; written: Omit<BootStepRecord, 'ms'>[] }[])(
    '$name',
    async ({ trace, written }) => {
      const { traceBootStep } = await loadPage();
      for (const [step, detail] of trace) traceBootStep(step, detail);
      expect(stored()).toEqual(written.map((record) => ({ ...record, ms: expect.any(Number) })));
    },
  );

  it('keeps the detail as it was when traced, and drops one that is not JSON', async () => {
    const { traceBootStep } = await loadPage();
    const detail: Record<string, unknown> = { phase: 'first' };
    traceBootStep('kept', detail);
    detail.phase = 'changed later';
    traceBootStep('odd', { size: 10n });
    traceBootStep('after');

    expect(stored()).toMatchObject([
      { step: 'kept', detail: { phase: 'first' } },
      { step: 'odd', n: 1 },
      { step: 'after', n: 1 },
    ]);
    expect(stored()[1]).not.toHaveProperty('detail');
  });
});

describe('page loads', () => {
  it('starts a load with boot:start and moves the last ring to the previous one on reload', async () => {
    const first = await loadPage();
    first.beginBootTrace();
    first.traceBootStep('credentials.load');
    const firstRing = window.localStorage.getItem('kest:boot');

    const start = stored()[0];
    expect(start).toMatchObject({ step: 'boot:start', n: 1, detail: { boot: 1 } });
    const tab = start?.detail?.tab;
    expect(tab).toMatch(/^[0-9a-z]{4}$/);
    expect(window.localStorage.getItem('kest:boot:count')).toBe('1');

    const second = await loadPage();
    second.beginBootTrace();
    expect(window.localStorage.getItem('kest:boot:prev')).toBe(firstRing);
    expect(window.localStorage.getItem('kest:boot:count')).toBe('2');
    expect(steps(stored())).toEqual(['boot:start']);
    expect(stored()[0]?.detail).toMatchObject({ boot: 2 });

    const traces = second.readBootTraces();
    expect(steps(traces.previous)).toEqual(['boot:start', 'credentials.load']);
    expect(steps(traces.current)).toEqual(['boot:start']);
  });

  it('stamps boot:start with the start time and the tab', async () => {
    vi.useFakeTimers({ now: new Date('2030-03-04T05:06:07.000Z') });
    const { beginBootTrace, traceBootStep } = await loadPage();
    beginBootTrace();
    traceBootStep('later', { x: 1 });

    const [start, later] = stored();
    expect(start?.detail).toEqual({ boot: 1, tab: expect.stringMatching(/^[0-9a-z]{4}$/), at: '2030-03-04T05:06:07.000Z' });
    expect(later?.ms).toBe(0);
  });

  it('starts again from a stored count that is not a number', async () => {
    window.localStorage.setItem('kest:boot:count', 'garbage');
    const { beginBootTrace } = await loadPage();
    beginBootTrace();
    expect(window.localStorage.getItem('kest:boot:count')).toBe('1');
  });

  it('leaves the previous ring alone when this is the first load', async () => {
    const { beginBootTrace } = await loadPage();
    beginBootTrace();
    expect(window.localStorage.getItem('kest:boot:prev')).toBeNull();
  });
});

describe('when storage fails', () => {
  it('starts and traces normally with local storage disabled, and reads two empty rings', async () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new DOMException('The operation is insecure.', 'SecurityError');
    });
    const trace = await loadPage();

    expect(() => {
      trace.beginBootTrace();
      trace.traceBootStep('render', { phase: 'app' });
      trace.startBootAliveTimer();
      trace.stopBootAliveTimer();
    }).not.toThrow();
    await expect(trace.traceStep('work', async () => 7)).resolves.toBe(7);
    expect(trace.readBootTraces()).toEqual({ current: [], previous: [] });
  });

  it('keeps tracing in memory while writes are refused and writes the whole ring once they work', async () => {
    const trace = await loadPage();
    trace.beginBootTrace();
    const before = window.localStorage.getItem('kest:boot');

    const refusal = standInStorage('setItem');
    expect(() => trace.traceBootStep('while-full')).not.toThrow();
    expect(window.localStorage.getItem('kest:boot')).toBe(before);
    expect(steps(trace.readBootTraces().current)).toEqual(['boot:start']);

    refusal.restore();
    trace.traceBootStep('space-again');
    expect(steps(stored())).toEqual(['boot:start', 'while-full', 'space-again']);
  });

  it('counts the load as 0 when the stored count cannot be read', async () => {
    window.localStorage.setItem('kest:boot:count', '6');
    const { beginBootTrace } = await loadPage();
    const refusal = standInStorage('getItem');
    beginBootTrace();
    refusal.restore();

    expect(stored()[0]).toMatchObject({ step: 'boot:start', detail: { boot: 0 } });
    expect(window.localStorage.getItem('kest:boot:count')).toBe('6');
  });

  it('reads a ring that is not valid JSON, or not an array, as empty', async () => {
    const { readBootTraces } = await loadPage();
    window.localStorage.setItem('kest:boot', '[{"step":');
    window.localStorage.setItem('kest:boot:prev', '{"step":"x"}');
    expect(readBootTraces()).toEqual({ current: [], previous: [] });
  });
});

describe('traceStep', () => {
  it('traces begin and end around work that succeeds and returns its result', async () => {
    const { traceStep } = await loadPage();
    await expect(traceStep('credentials', async () => ({ ok: 1 }))).resolves.toEqual({ ok: 1 });
    expect(steps(stored())).toEqual(['credentials:begin', 'credentials:end']);
  });

  it.each([
    { name: 'an error', thrown: new Error('boom'), text: 'Error: boom' },
    { name: 'a host error text', thrown: 'The OS credential store is unavailable', text: 'The OS credential store is unavailable' },
    { name: 'a long error', thrown: new Error('x'.repeat(300)), text: `Error: ${'x'.repeat(193)}` },
    { name: 'a long text of wide characters', thrown: '🙂'.repeat(250), text: '🙂'.repeat(200) },
  ])('traces :threw with $name, cut to 200 characters, and throws the same thing on', async ({ thrown, text }) => {
    const { traceStep } = await loadPage();
    const caught = await traceStep('engine', async () => {
      throw thrown;
    }).catch((error: unknown) => error);

    expect(caught).toBe(thrown);
    expect(steps(stored())).toEqual(['engine:begin', 'engine:threw']);
    expect(stored()[1]?.detail).toEqual({ error: text });
  });

  it('traces :threw for work that throws before it returns a promise', async () => {
    const { traceStep } = await loadPage();
    const work = (() => {
      throw new TypeError('not a function');
    }) as () => Promise<void>;
    await expect(traceStep('sync', work)).rejects.toThrow('not a function');
    expect(steps(stored())).toEqual(['sync:begin', 'sync:threw']);
  });
});

describe('traceSlowStep', () => {
  const START = new Date('2030-01-02T03:04:05.000Z');

  function workOf<T>(ms: number, outcome: () => T): () => Promise<T> {
    return () =>
      new Promise<T>((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(outcome());
          } catch (error) {
            reject(error);
          }
        }, ms);
      });
  }

  async function run<T>(promise: Promise<T>, ms: number): Promise<T> {
    await vi.advanceTimersByTimeAsync(ms);
    return promise;
  }

  beforeEach(() => {
    vi.useFakeTimers({ now: START });
  });

  it('traces nothing for a fast step', async () => {
    const { traceSlowStep } = await loadPage();
    await expect(
      run(
        traceSlowStep(
          'fast',
          workOf(100, () => 'done'),
        ),
        100,
      ),
    ).resolves.toBe('done');
    expect(stored()).toEqual([]);
  });

  it('traces only :slow for a step past the slow threshold', async () => {
    const { traceSlowStep } = await loadPage();
    await expect(
      run(
        traceSlowStep(
          'open',
          workOf(300, () => 'done'),
        ),
        300,
      ),
    ).resolves.toBe('done');

    expect(steps(stored())).toEqual(['open:slow']);
    expect(stored()[0]?.detail).toEqual({ ms: 300, at: START.toISOString(), tab: expect.stringMatching(/^[0-9a-z]{4}$/) });
  });

  it('traces :hung once the hang threshold passes and :slow when the work ends', async () => {
    const { traceSlowStep } = await loadPage();
    const result = traceSlowStep(
      'engine.build',
      workOf(6_000, () => 42),
    );

    await vi.advanceTimersByTimeAsync(4_999);
    expect(stored()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(steps(stored())).toEqual(['engine.build:hung']);
    expect(stored()[0]?.detail).toEqual({ since: START.toISOString(), tab: expect.stringMatching(/^[0-9a-z]{4}$/) });

    await expect(run(result, 1_000)).resolves.toBe(42);
    expect(steps(stored())).toEqual(['engine.build:hung', 'engine.build:slow']);
    expect(stored()[1]?.detail).toMatchObject({ at: START.toISOString() });
  });

  it('lets a failure through unchanged, still traces it as slow and never as hung afterwards', async () => {
    const { traceSlowStep } = await loadPage();
    const failure = new Error('database locked');
    const result = traceSlowStep(
      'read',
      workOf(400, () => {
        throw failure;
      }),
    ).catch((error: unknown) => error);

    await expect(run(result, 400)).resolves.toBe(failure);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(steps(stored())).toEqual(['read:slow']);
  });

  it('takes other thresholds when given', async () => {
    const { traceSlowStep } = await loadPage();
    await run(
      traceSlowStep(
        'quick',
        workOf(60, () => null),
        50,
        1_000,
      ),
      60,
    );
    await run(
      traceSlowStep(
        'stuck',
        workOf(150, () => null),
        1_000,
        100,
      ),
      150,
    );
    expect(steps(stored())).toEqual(['quick:slow', 'stuck:hung']);
  });
});

describe('the alive timer', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('traces one growing "alive" record, written every 25th beat, and only one timer runs', async () => {
    const { beginBootTrace, readBootTraces, startBootAliveTimer, stopBootAliveTimer } = await loadPage();
    beginBootTrace();
    startBootAliveTimer();
    startBootAliveTimer();

    await vi.advanceTimersByTimeAsync(200);
    expect(stored().at(-1)).toMatchObject({ step: 'alive', n: 1 });
    await vi.advanceTimersByTimeAsync(200 * 24);
    expect(steps(readBootTraces().current)).toEqual(['boot:start', 'alive']);
    expect(stored().at(-1)).toMatchObject({ step: 'alive', n: 25 });

    stopBootAliveTimer();
    await vi.advanceTimersByTimeAsync(200 * 50);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('can be started again after it was stopped', async () => {
    const { startBootAliveTimer, stopBootAliveTimer } = await loadPage();
    startBootAliveTimer();
    stopBootAliveTimer();
    stopBootAliveTimer();
    startBootAliveTimer();
    expect(vi.getTimerCount()).toBe(1);
    stopBootAliveTimer();
  });
});

describe('window.__kestBoot', () => {
  it('is readBootTraces, installed when the module loads', async () => {
    const { readBootTraces } = await loadPage();
    expect(window.__kestBoot).toBe(readBootTraces);
  });
});
