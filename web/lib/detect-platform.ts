// The operating system and browser a user agent names, in the families the
// service knows. First match wins, so the order of each table matters: an
// Android user agent also names Linux, and Edge and Opera also name Chrome.

export type OsFamily = 'android' | 'ios' | 'windows' | 'macos' | 'linux' | 'other';
export type BrowserFamily = 'Edge' | 'Opera' | 'Chrome' | 'Firefox' | 'Safari';

export interface Platform {
  osFamily: OsFamily;
  /** Null whenever the system is "other". */
  browserFamily: BrowserFamily | null;
}

// Matched against the user agent and the platform text together, ignoring case.
const OS_RULES: readonly [RegExp, OsFamily][] = [
  [/Android/i, 'android'],
  [/iPhone|iPad|iPod/i, 'ios'],
  [/Windows/i, 'windows'],
  [/Macintosh|Mac OS X|MacIntel/i, 'macos'],
  [/Linux|X11/i, 'linux'],
];

// Matched against the user agent only, case and all.
const BROWSER_RULES: readonly [RegExp, BrowserFamily][] = [
  [/Edg\//, 'Edge'],
  [/OPR\//, 'Opera'],
  [/Chrome\//, 'Chrome'],
  [/Firefox\//, 'Firefox'],
  [/Version\/.*Safari\//, 'Safari'],
];

export function detectPlatform(navigator: { userAgent?: string; platform?: string }): Platform {
  const userAgent = navigator.userAgent ?? '';
  const system = `${userAgent} ${navigator.platform ?? ''}`;
  const osFamily = OS_RULES.find(([rule]) => rule.test(system))?.[1] ?? 'other';
  if (osFamily === 'other') return { osFamily, browserFamily: null };
  return { osFamily, browserFamily: BROWSER_RULES.find(([rule]) => rule.test(userAgent))?.[1] ?? null };
}
