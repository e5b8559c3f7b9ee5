import { describe, expect, it } from 'vitest';
import { authoredStamp, isValidTimestamp, UNKNOWN_AUTHORED_AT } from './authored-stamp';
import type { WorkspaceMeta } from '../workspace-meta';

describe('isValidTimestamp', () => {
  it.each([
    '2026-03-01T10:00:00Z',
    '2026-03-01T10:00:00.000Z',
    '2026-03-01T10:00:00.123456789Z',
    '2026-03-01T23:59:59+05:30',
    '2026-03-01T00:00:00-00:00',
    '2026-03-01T12:00:00+23:59',
    '2024-02-29T12:00:00Z',
    '2000-02-29T12:00:00Z',
    '2026-04-30T12:00:00Z',
    '2026-12-31T23:59:59.9Z',
  ])('accepts %s', (text) => {
    expect(isValidTimestamp(text)).toBe(true);
  });

  it.each([
    ['the 30th of February', '2026-02-30T10:00:00Z'],
    ['the 29th of February in a common year', '2026-02-29T10:00:00Z'],
    ['the 29th of February in a century year', '1900-02-29T10:00:00Z'],
    ['the 31st of April', '2026-04-31T10:00:00Z'],
    ['month 13', '2026-13-01T10:00:00Z'],
    ['month 0', '2026-00-01T10:00:00Z'],
    ['day 0', '2026-01-00T10:00:00Z'],
    ['hour 24', '2026-01-01T24:00:00Z'],
    ['minute 60', '2026-01-01T10:60:00Z'],
    ['second 60', '2026-01-01T10:00:60Z'],
    ['an offset hour of 24', '2026-01-01T10:00:00+24:00'],
    ['an offset minute of 60', '2026-01-01T10:00:00+01:60'],
    ['no zone', '2026-01-01T10:00:00'],
    ['a lower-case zone', '2026-01-01T10:00:00z'],
    ['a date alone', '2026-01-01'],
    ['a blank instead of "T"', '2026-01-01 10:00:00Z'],
    ['an offset without its colon', '2026-01-01T10:00:00+0100'],
    ['no seconds', '2026-01-01T10:00Z'],
    ['an empty fraction', '2026-01-01T10:00:00.Z'],
    ['a six-digit year', '+02026-01-01T10:00:00Z'],
    ['a number', 1_767_225_600_000],
    ['null', null],
  ])('refuses %s', (_case, value) => {
    expect(isValidTimestamp(value)).toBe(false);
  });
});

describe('authoredStamp', () => {
  const meta = () => ({ deviceId: 'device-1', authoredCounter: 4 }) as WorkspaceMeta;

  it('stamps a valid time with the device and the next counter, taken from meta', () => {
    const record = meta();
    expect(authoredStamp('2026-03-01T10:00:00+01:00', record)).toEqual({ at: '2026-03-01T10:00:00+01:00', device: 'device-1', counter: 5 });
    expect(record.authoredCounter).toBe(5);
    expect(authoredStamp('2026-03-01T10:00:01Z', record).counter).toBe(6);
  });

  it.each([['2026-02-30T10:00:00Z'], ['2026-03-01T10:00:00'], [undefined], [42]])('stamps %j as unknown at the epoch', (clientMutatedAt) => {
    const stamp = authoredStamp(clientMutatedAt, meta());
    expect(stamp).toEqual({ at: UNKNOWN_AUTHORED_AT, device: 'device-1', counter: 5, legacyUnknown: true });
    expect(UNKNOWN_AUTHORED_AT).toBe('1970-01-01T00:00:00.000Z');
  });
});
