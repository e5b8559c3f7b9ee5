import { describe, expect, it } from 'vitest';
import { deviceLabel, lastConnectedText } from './device-texts';

const device = (fields: Partial<Parameters<typeof deviceLabel>[0]>) => ({
  label: null,
  clientKind: 'desktop',
  browserFamily: null,
  osFamily: 'linux',
  ...fields,
});

describe('deviceLabel', () => {
  it.each([
    [{ label: 'Work laptop' }, 'Work laptop'],
    [{ label: '' }, 'Desktop app on Linux'],
    [{ label: '   ' }, 'Desktop app on Linux'],
    [{ osFamily: 'windows' }, 'Desktop app on Windows'],
    // A desktop row is the app whatever browser it names.
    [{ osFamily: 'macos', browserFamily: 'Safari' }, 'Desktop app on macOS'],
    [{ clientKind: 'browser', browserFamily: 'Firefox', osFamily: 'macos' }, 'Firefox on macOS'],
    [{ clientKind: 'mobile', osFamily: 'ios' }, 'App on iOS'],
    [{ clientKind: 'mobile', osFamily: 'android', browserFamily: 'Chrome' }, 'Chrome on Android'],
    [{ clientKind: 'browser', osFamily: 'android' }, 'Device on Android'],
    [{ clientKind: 'browser', osFamily: 'other' }, 'Device on an unknown platform'],
    [{ clientKind: 'mobile', osFamily: 'unknown' }, 'App on an unknown platform'],
    [{ osFamily: 'haiku' }, 'Desktop app on an unknown platform'],
    [{ osFamily: 'constructor' }, 'Desktop app on an unknown platform'],
  ])('%o reads %s', (fields, label) => {
    expect(deviceLabel(device(fields))).toBe(label);
  });
});

describe('lastConnectedText', () => {
  const now = Date.parse('2026-12-16T12:00:00Z');
  const ago = (ms: number) => ({ lastConnectedAt: new Date(now - ms).toISOString() });
  it.each([
    ['no time', { lastConnectedAt: null }, 'Never connected'],
    ['an unreadable time', { lastConnectedAt: 'yesterday' }, 'Never connected'],
    ['59 s', ago(59_000), 'Last connected just now'],
    ['a time ahead of the clock', ago(-5_000), 'Last connected just now'],
    ['90 s', ago(90_000), 'Last connected 2m ago'],
    ['59 min', ago(59 * 60_000), 'Last connected 59m ago'],
    ['23.6 h', ago(23.6 * 3_600_000), 'Last connected 24h ago'],
    ['two days', ago(2 * 86_400_000), `Last connected ${new Date(now - 2 * 86_400_000).toLocaleDateString()}`],
  ])('%s', (_name, row, text) => {
    expect(lastConnectedText(row, now)).toBe(text);
  });
});
