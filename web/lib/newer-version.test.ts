import { describe, expect, it } from 'vitest';
import { isNewerVersion } from './newer-version';

describe('isNewerVersion', () => {
  it.each([
    ['1.6.18', '1.6.17', true],
    ['1.6.17', '1.6.17', false],
    ['1.6.17', '1.6.18', false],
    ['1.10.0', '1.9.9', true],
    ['1.6', '1.5.9', false],
    ['1.6.0', '1.5', false],
    ['1.6.17-beta', '1.6.16', true],
    ['1.6.17-beta', '1.6.17', false],
    ['1.6.x', '1.6.0', false],
    ['2.0.0.1', '1.0.0', false],
    ['', '1.0.0', false],
  ])('%s against %s is %s', (a, b, expected) => {
    expect(isNewerVersion(a, b)).toBe(expected);
  });
});
