// Run under a pinned time zone (this file sets TZ before any date is made), so
// the local clock the texts use is known: Europe/London is UTC+1 in September.
const originalZone = process.env.TZ;
process.env.TZ = 'Europe/London';

import { afterAll, describe, expect, it } from 'vitest';
import { formatRecordedDate, NOT_RECORDED } from './recorded-date';

const at = (iso: string) => Date.parse(iso);

afterAll(() => {
  if (originalZone === undefined) delete process.env.TZ;
  else process.env.TZ = originalZone;
});

describe('formatRecordedDate', () => {
  it.each([
    ['2026-09-01T08:05:00Z', 'Tue 1st Sep 2026, 09:05'],
    ['2026-09-02T08:05:00Z', 'Wed 2nd Sep 2026, 09:05'],
    ['2026-09-03T08:05:00Z', 'Thu 3rd Sep 2026, 09:05'],
    ['2026-09-04T08:05:00Z', 'Fri 4th Sep 2026, 09:05'],
    ['2026-09-11T08:05:00Z', 'Fri 11th Sep 2026, 09:05'],
    ['2026-09-12T08:05:00Z', 'Sat 12th Sep 2026, 09:05'],
    ['2026-09-13T08:05:00Z', 'Sun 13th Sep 2026, 09:05'],
    ['2026-09-21T08:05:00Z', 'Mon 21st Sep 2026, 09:05'],
    ['2026-09-22T08:05:00Z', 'Tue 22nd Sep 2026, 09:05'],
    ['2026-09-23T08:05:00Z', 'Wed 23rd Sep 2026, 09:05'],
    ['2026-12-31T08:05:00Z', 'Thu 31st Dec 2026, 08:05'],
    // Five past midnight local time is the evening before in UTC (summer time).
    ['2026-09-20T23:05:00Z', 'Mon 21st Sep 2026, 00:05'],
  ])('%s reads "%s" in the local time zone', (timestamp, expected) => {
    expect(formatRecordedDate(timestamp, at(timestamp))).toBe(`${expected} - just now`);
  });

  it.each([
    [0, 'just now'],
    [59, '59min ago'],
    [60, '1h ago'],
    [1_439, '23h ago'],
    [1_440, '1d ago'],
    [-5, 'just now'],
  ])('%i minutes later reads "%s"', (minutes, age) => {
    const timestamp = '2026-09-21T08:05:00Z';
    expect(formatRecordedDate(timestamp, at(timestamp) + minutes * 60_000)).toBe(`Mon 21st Sep 2026, 09:05 - ${age}`);
  });

  it('counts whole minutes only: 59.9 seconds is still "just now", 5 minutes is "5min ago"', () => {
    const timestamp = '2026-09-21T08:05:00Z';
    expect(formatRecordedDate(timestamp, at(timestamp) + 59_900)).toBe('Mon 21st Sep 2026, 09:05 - just now');
    expect(formatRecordedDate(timestamp, at(timestamp) + 5 * 60_000)).toBe('Mon 21st Sep 2026, 09:05 - 5min ago');
  });

  it.each([[undefined], [null], [''], ['   '], ['yesterday'], ['2026-13-45T99:00:00Z']])('%j is "Not recorded yet"', (timestamp) => {
    expect(formatRecordedDate(timestamp, Date.now())).toBe(NOT_RECORDED);
  });
});
