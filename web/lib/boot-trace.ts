// A small record of what this page load did, kept in local storage so that it
// outlives a hang or a crash: after a restart the steps of the failed start are
// still there, one load back. Tracing is diagnostics only, so it never throws
// and never makes its caller wait; every storage failure is swallowed.

const CURRENT_KEY = 'kest:boot';
const PREVIOUS_KEY = 'kest:boot:prev';
const COUNT_KEY = 'kest:boot:count';

/** The ring keeps the last this many steps of the load. */
const RING_SIZE = 80;
/** A run of the same step reaches storage only every this many repeats. */
const REPEAT_WRITE_EVERY = 25;
/** `traceStep` keeps this many characters of an error's text. */
const ERROR_TEXT_CHARS = 200;

const ALIVE_INTERVAL_MS = 200;
export const SLOW_STEP_MS = 250;
export const HUNG_STEP_MS = 5_000;
/** How often the diagnostics page re-reads the traces. */
export const BOOT_TRACE_REFRESH_MS = 1_000;

export interface BootStepRecord {
  step: string;
  /** From the start of the load to the step (for a run, to its latest repeat). */
  ms: number;
  /** How many times the step occurred in a row. */
  n: number;
  detail?: Record<string, unknown>;
}

export interface BootTrace {
  current: BootStepRecord[];
  previous: BootStepRecord[];
}

declare global {
  interface Window {
    __kestBoot?: () => BootTrace;
  }
}

let records: BootStepRecord[] = [];
let startedAt = 0;
let aliveTimer: ReturnType<typeof setInterval> | undefined;
// Every window shares the three keys; the tab id in the details tells them apart.
const tab = Math.random().toString(36).slice(2, 6).padEnd(4, '0');

/** Starts a new page load: the last load's ring becomes the previous one. */
export function beginBootTrace(): void {
  let boot = 0;
  try {
    const storage = window.localStorage;
    const last = storage.getItem(CURRENT_KEY);
    if (last !== null) storage.setItem(PREVIOUS_KEY, last);
    boot = readCount(storage.getItem(COUNT_KEY)) + 1;
    storage.setItem(COUNT_KEY, String(boot));
  } catch {
    // Storage is disabled or full: the load is traced in memory all the same.
  }
  records = [];
  startedAt = Date.now();
  traceBootStep('boot:start', { boot, tab, at: new Date(startedAt).toISOString() });
}

/** Adds one step; a run of the same step without detail is counted in one record. */
export function traceBootStep(step: string, detail?: Record<string, unknown>): void {
  try {
    if (startedAt === 0) startedAt = Date.now();
    const ms = Date.now() - startedAt;
    const last = records[records.length - 1];
    if (detail === undefined && last !== undefined && last.step === step) {
      last.n += 1;
      last.ms = ms;
      if (last.n % REPEAT_WRITE_EVERY !== 0) return;
    } else {
      const record: BootStepRecord = { ms, step, n: 1 };
      const kept = detail === undefined ? undefined : snapshot(detail);
      if (kept !== undefined) record.detail = kept;
      records.push(record);
      if (records.length > RING_SIZE) records.splice(0, records.length - RING_SIZE);
    }
    window.localStorage.setItem(CURRENT_KEY, JSON.stringify(records));
  } catch {
    // Tracing must never be the thing that fails.
  }
}

/** Runs `work` between name:begin and name:end; a failure is traced as name:threw and thrown on. */
export async function traceStep<T>(name: string, work: () => Promise<T>): Promise<T> {
  traceBootStep(`${name}:begin`);
  try {
    const result = await work();
    traceBootStep(`${name}:end`);
    return result;
  } catch (error) {
    traceBootStep(`${name}:threw`, { error: cutText(errorText(error), ERROR_TEXT_CHARS) });
    throw error;
  }
}

/**
 * A failure that background work swallows and outlives (the next occasion
 * tries again): traced with the error's text as its reason, so it is never
 * silent. Errors of the workspace carry machine reasons and row data at
 * most, never a credential.
 */
export function traceFailure(step: string, error: unknown, detail: Record<string, unknown> = {}): void {
  traceBootStep(step, { ...detail, reason: cutText(errorText(error), ERROR_TEXT_CHARS) });
}

/**
 * Runs `work` under a watch: name:hung once it has run for `hungMs`, name:slow
 * at the end when it took `slowMs` or more. A fast step leaves no trace.
 */
export async function traceSlowStep<T>(name: string, work: () => Promise<T>, slowMs = SLOW_STEP_MS, hungMs = HUNG_STEP_MS): Promise<T> {
  const began = Date.now();
  const at = new Date(began).toISOString();
  const watch = setTimeout(() => traceBootStep(`${name}:hung`, { since: at, tab }), hungMs);
  try {
    return await work();
  } finally {
    clearTimeout(watch);
    const took = Date.now() - began;
    if (took >= slowMs) traceBootStep(`${name}:slow`, { ms: took, at, tab });
  }
}

/** While the page lives, an "alive" record whose `ms` stops growing marks where it hung. */
export function startBootAliveTimer(): void {
  if (aliveTimer !== undefined) return;
  aliveTimer = setInterval(() => traceBootStep('alive'), ALIVE_INTERVAL_MS);
}

export function stopBootAliveTimer(): void {
  if (aliveTimer === undefined) return;
  clearInterval(aliveTimer);
  aliveTimer = undefined;
}

/** The stored rings of this load and the previous one; anything unreadable is empty. */
export function readBootTraces(): BootTrace {
  return { current: readRing(CURRENT_KEY), previous: readRing(PREVIOUS_KEY) };
}

function readRing(key: string): BootStepRecord[] {
  try {
    const text = window.localStorage.getItem(key);
    if (text === null) return [];
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? (parsed as BootStepRecord[]) : [];
  } catch {
    return [];
  }
}

// A count that is not a whole number would stay unreadable for good; start again.
function readCount(text: string | null): number {
  const count = Number(text ?? 0);
  return Number.isSafeInteger(count) && count >= 0 ? count : 0;
}

// The stored copy is taken now, so a caller changing its object later does not
// rewrite history; a detail that cannot be written as JSON is dropped rather than
// kept, since it would make every later write of the ring fail.
function snapshot(detail: Record<string, unknown>): Record<string, unknown> | undefined {
  try {
    const text = JSON.stringify(detail);
    return text === undefined ? undefined : (JSON.parse(text) as Record<string, unknown>);
  } catch {
    return undefined;
  }
}

function errorText(error: unknown): string {
  try {
    return String(error);
  } catch {
    return 'unprintable error';
  }
}

// By code points, so a cut never leaves half a surrogate pair.
function cutText(text: string, chars: number): string {
  const points = Array.from(text);
  return points.length <= chars ? text : points.slice(0, chars).join('');
}

if (typeof window !== 'undefined') window.__kestBoot = readBootTraces;
