// How the device list names a device and says when it was last connected.

import type { DeviceRow } from '../../sync';

const PLATFORM_NAMES: Record<string, string> = {
  linux: 'Linux',
  windows: 'Windows',
  macos: 'macOS',
  android: 'Android',
  ios: 'iOS',
};

const MINUTE_MS = 60_000;
const HOUR_MS = 3_600_000;
const DAY_MS = 86_400_000;

/** The platform's name; "other", "unknown" and anything else is "an unknown platform". */
export const platformName = (osFamily: string): string =>
  Object.hasOwn(PLATFORM_NAMES, osFamily) ? PLATFORM_NAMES[osFamily]! : 'an unknown platform';

const isSet = (value: string | null): value is string => value !== null && value.trim() !== '';

/** The device's own label; else a name made of its kind, browser and platform. */
export function deviceLabel(device: Pick<DeviceRow, 'label' | 'clientKind' | 'browserFamily' | 'osFamily'>): string {
  if (isSet(device.label)) return device.label;
  const platform = platformName(device.osFamily);
  if (device.clientKind === 'desktop') return `Desktop app on ${platform}`;
  if (isSet(device.browserFamily)) return `${device.browserFamily} on ${platform}`;
  if (device.clientKind === 'mobile') return `App on ${platform}`;
  return `Device on ${platform}`;
}

/** "Last connected 2m ago" and the like, against `now` (ms since the epoch). */
export function lastConnectedText(device: Pick<DeviceRow, 'lastConnectedAt'>, now: number): string {
  const at = device.lastConnectedAt === null ? Number.NaN : Date.parse(device.lastConnectedAt);
  if (Number.isNaN(at)) return 'Never connected';
  const age = now - at;
  if (age < MINUTE_MS) return 'Last connected just now';
  if (age < HOUR_MS) return `Last connected ${Math.round(age / MINUTE_MS)}m ago`;
  if (age < DAY_MS) return `Last connected ${Math.round(age / HOUR_MS)}h ago`;
  return `Last connected ${new Date(at).toLocaleDateString()}`;
}
