// How long to wait before the n-th attempt after failures: doubling from one
// second, at most 32 seconds before the random spread, and never more than
// 30 seconds after it, so a long outage polls at a steady pace.

export const BACKOFF_CAP_MS = 30_000;
const BASE_MS = 1_000;
const MAX_DOUBLINGS = 5;

/** `factor` is the spread, from 0.8 to 1.2 (random by default). */
export function backoffDelay(attempt: number, factor: number = 0.8 + Math.random() * 0.4): number {
  const doublings = Math.min(Math.max(attempt, 1) - 1, MAX_DOUBLINGS);
  return Math.min(BACKOFF_CAP_MS, Math.round(BASE_MS * 2 ** doublings * factor));
}
