import { describe, expect, it } from 'vitest';
import { formatLocalDate } from './local-date';

describe('formatLocalDate', () => {
  it.each([
    [new Date(2026, 0, 5, 0, 0, 0), '2026-01-05'],
    [new Date(2026, 11, 31, 23, 59, 59, 999), '2026-12-31'],
    [new Date(2024, 1, 29, 12), '2024-02-29'],
  ])('gives the local calendar date of %s', (moment, text) => {
    expect(formatLocalDate(moment)).toBe(text);
  });

  it('pads a short year to four digits', () => {
    const moment = new Date(2026, 6, 4);
    moment.setFullYear(33);
    expect(formatLocalDate(moment)).toBe('0033-07-04');
  });

  it('never throws, even for an invalid date', () => {
    expect(() => formatLocalDate(new Date(Number.NaN))).not.toThrow();
  });
});
