import { describe, expect, it } from 'vitest';
import { detectPlatform } from './detect-platform';

const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
const CHROME_ON_WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36';

describe('detectPlatform', () => {
  it.each([
    {
      name: 'the platform text Linux x86_64, a user agent naming no system',
      userAgent: 'Halvane/1.0',
      platform: 'Linux x86_64',
      os: 'linux',
      browser: null,
    },
    { name: 'the desktop web view', userAgent: WEBKITGTK, platform: 'Linux x86_64', os: 'linux', browser: 'Safari' },
    {
      name: 'Android, which also names Linux',
      userAgent: 'Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/126.0 Mobile Safari/537.36',
      platform: 'Linux armv8l',
      os: 'android',
      browser: 'Chrome',
    },
    { name: 'an iPad', userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) Version/17.5 Mobile Safari/604.1', os: 'ios', browser: 'Safari' },
    { name: 'Windows with Chrome', userAgent: CHROME_ON_WINDOWS, platform: 'Win32', os: 'windows', browser: 'Chrome' },
    { name: 'Edge, which also names Chrome', userAgent: `${CHROME_ON_WINDOWS} Edg/126.0.0.0`, os: 'windows', browser: 'Edge' },
    { name: 'Opera, which also names Chrome', userAgent: `${CHROME_ON_WINDOWS} OPR/111.0.0.0`, os: 'windows', browser: 'Opera' },
    { name: 'a lower-case "edg/"', userAgent: `${CHROME_ON_WINDOWS} edg/126.0`, os: 'windows', browser: 'Chrome' },
    { name: 'a lower-case system name', userAgent: 'mozilla/5.0 (macintosh) firefox/127.0', os: 'macos', browser: null },
    {
      name: 'macOS with Firefox',
      userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14.5; rv:127.0) Gecko Firefox/127.0',
      os: 'macos',
      browser: 'Firefox',
    },
    { name: 'the platform MacIntel alone', userAgent: 'Halvane/1.0', platform: 'MacIntel', os: 'macos', browser: null },
    { name: 'Safari named before its version', userAgent: 'Mozilla/5.0 (X11) Safari/605.1.15 Version/18.0', os: 'linux', browser: null },
    { name: 'no system at all', userAgent: `Chrome/126.0`, platform: '', os: 'other', browser: null },
    { name: 'nothing', userAgent: undefined, platform: undefined, os: 'other', browser: null },
  ])('$name: $os, $browser', ({ userAgent, platform, os, browser }) => {
    expect(detectPlatform({ userAgent, platform })).toEqual({ osFamily: os, browserFamily: browser });
  });
});
