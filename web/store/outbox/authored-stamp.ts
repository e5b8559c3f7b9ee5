// When and where an edit was made. The service orders concurrent edits by this
// stamp, so a time that is not a real moment in the one accepted form must not
// pass as one: it is replaced by the epoch and marked as unknown.

import type { WorkspaceMeta } from '../workspace-meta';

export interface AuthoredStamp {
  /** The edit's clientMutatedAt when it is a valid timestamp, else the epoch. */
  at: string;
  /** The meta record's deviceId. */
  device: string;
  /** The copy's authored counter after this edit. */
  counter: number;
  legacyUnknown?: true;
}

export const UNKNOWN_AUTHORED_AT = '1970-01-01T00:00:00.000Z';

const TIMESTAMP = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:Z|[+-](\d{2}):(\d{2}))$/;

const isLeapYear = (year: number) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

function daysInMonth(year: number, month: number): number {
  if (month === 2) return isLeapYear(year) ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/**
 * Year-month-day "T" hour:minute:second, an optional fraction, then "Z" or a
 * signed hour:minute offset; every part in range. The platform's date parser
 * alone is not enough: it accepts the 30th of February and 24:00.
 */
export function isValidTimestamp(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  const match = TIMESTAMP.exec(value);
  if (match === null || Number.isNaN(Date.parse(value))) return false;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (match[7] !== undefined && (Number(match[7]) > 23 || Number(match[8]) > 59)) return false;
  return true;
}

/** The stamp of a new edit; takes the next authored counter from meta (in place). */
export function authoredStamp(clientMutatedAt: unknown, meta: WorkspaceMeta): AuthoredStamp {
  meta.authoredCounter += 1;
  const stamp: AuthoredStamp = {
    at: isValidTimestamp(clientMutatedAt) ? clientMutatedAt : UNKNOWN_AUTHORED_AT,
    device: meta.deviceId,
    counter: meta.authoredCounter,
  };
  if (!isValidTimestamp(clientMutatedAt)) stamp.legacyUnknown = true;
  return stamp;
}
