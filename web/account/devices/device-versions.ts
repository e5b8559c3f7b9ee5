// Version comparison for the device list's update hints: semantic-version
// order with build metadata ignored and pre-releases before their release.
// A core that stops being numeric ("1.x") compares as equal from there on,
// so a hint is never claimed on a version the page cannot read.

import { compareCodeUnits } from '../../lib/code-unit-order';
import { isNewerVersion } from '../../lib/newer-version';

const DIGITS = /^\d+$/;

interface ParsedVersion {
  core: string[];
  /** Null without a "-". */
  preRelease: string[] | null;
}

function parseVersion(version: string): ParsedVersion {
  const withoutBuild = version.split('+', 1)[0]!;
  const [core, ...rest] = withoutBuild.split('-');
  return { core: core!.split('.'), preRelease: rest.length === 0 ? null : rest.join('-').split('.') };
}

const sign = (difference: number): -1 | 0 | 1 => (difference < 0 ? -1 : difference > 0 ? 1 : 0);

function compareCores(a: string[], b: string[]): -1 | 0 | 1 {
  for (let i = 0; i < Math.max(a.length, b.length); i += 1) {
    const left = a[i] ?? '0';
    const right = b[i] ?? '0';
    if (!DIGITS.test(left) || !DIGITS.test(right)) return 0;
    const order = sign(Number(left) - Number(right));
    if (order !== 0) return order;
  }
  return 0;
}

function compareIdentifiers(a: string, b: string): -1 | 0 | 1 {
  if (DIGITS.test(a) && DIGITS.test(b)) return sign(Number(a) - Number(b));
  return sign(compareCodeUnits(a, b));
}

/** -1, 0 or 1 as `a` is older than, level with or newer than `b`. */
export function compareVersions(a: string, b: string): -1 | 0 | 1 {
  const left = parseVersion(a);
  const right = parseVersion(b);
  const cores = compareCores(left.core, right.core);
  if (cores !== 0) return cores;
  if (left.preRelease === null || right.preRelease === null) {
    if (left.preRelease === right.preRelease) return 0;
    return left.preRelease === null ? 1 : -1;
  }
  for (let i = 0; i < Math.max(left.preRelease.length, right.preRelease.length); i += 1) {
    const x = left.preRelease[i];
    const y = right.preRelease[i];
    if (x === undefined) return -1;
    if (y === undefined) return 1;
    const order = compareIdentifiers(x, y);
    if (order !== 0) return order;
  }
  return 0;
}

export type ReleaseStatus = 'unknown' | 'none' | 'available';

/** The update hint of a device that reported `installed`, when `available` is the newest release known for its kind. */
export function releaseStatus(installed: string | null, available: string | null | undefined): ReleaseStatus {
  if (installed === null) return 'unknown';
  if (available === null || available === undefined) return 'none';
  return compareVersions(available, installed) > 0 ? 'available' : 'none';
}

/** True when `version` is not the dismissed one and is newer than `current`. */
export function isUnseenNewerRelease(version: string, current: string, dismissed: string | null | undefined): boolean {
  return version !== dismissed && isNewerVersion(version, current);
}
