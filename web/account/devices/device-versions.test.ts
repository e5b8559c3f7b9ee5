import { describe, expect, it } from 'vitest';
import { compareVersions, isUnseenNewerRelease, releaseStatus } from './device-versions';

describe('compareVersions', () => {
  it.each([
    ['1.6.17', '1.6.9', 1],
    ['1.7.0-beta.2', '1.7.0', -1],
    ['1.7.0-beta.10', '1.7.0-beta.9', 1],
    ['1.7.0+build5', '1.7.0', 0],
    ['1.x', '1.5', 0],
    ['1.x', '2.0', -1],
    ['1.6', '1.6.0', 0],
    ['1.0.0-a', '1.0.0-a.1', -1],
    ['1.0.0-rc-1', '1.0.0-rc', 1],
    // Numbers against text by code unit ("1" is before "b"), and a build suffix of a pre-release ignored.
    ['1.0.0-1', '1.0.0-beta', -1],
    ['1.0.0-beta+exp.sha', '1.0.0-beta', 0],
    ['2.0.0', '10.0.0', -1],
    // A "-" ends the core: "1." has a part that is no number, so the cores count as equal and the pre-release decides.
    ['1.-1.0', '1.2.0', -1],
    ['1.2.0', '1.2.0', 0],
  ])('%s against %s is %d', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(expected === 0 ? 0 : -expected);
  });
});

describe('releaseStatus', () => {
  it.each([
    { installed: null, available: '2.0.0', status: 'unknown' },
    { installed: null, available: null, status: 'unknown' },
    { installed: '1.0.0', available: null, status: 'none' },
    { installed: '1.0.0', available: undefined, status: 'none' },
    { installed: '1.0.0', available: '1.0.1', status: 'available' },
    { installed: '1.0.1', available: '1.0.1', status: 'none' },
    { installed: '1.1.0', available: '1.0.1', status: 'none' },
    { installed: '1.0.0-beta.1', available: '1.0.0', status: 'available' },
  ])('installed $installed, available $available: $status', ({ installed, available, status }) => {
    expect(releaseStatus(installed, available)).toBe(status);
  });
});

describe('isUnseenNewerRelease', () => {
  it.each([
    { version: '1.6.18', current: '1.6.17', dismissed: null, unseen: true },
    { version: '1.6.18', current: '1.6.17', dismissed: '1.6.18', unseen: false },
    { version: '1.6.18', current: '1.6.17', dismissed: '1.6.17', unseen: true },
    { version: '1.6.17', current: '1.6.17', dismissed: null, unseen: false },
    // The updater's comparison, not the device list's: two parts are never newer.
    { version: '1.7', current: '1.6.17', dismissed: null, unseen: false },
  ])('$version over $current, $dismissed dismissed: $unseen', ({ version, current, dismissed, unseen }) => {
    expect(isUnseenNewerRelease(version, current, dismissed)).toBe(unseen);
  });
});
