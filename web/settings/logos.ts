// The eight workspace logos as the interface shows them: each id's SVG (drawn
// by scripts/make-icons.mjs beside the window's PNG of the same picture) as a
// data URL for the favicon and the logo chooser.

import logo4 from './logos/logo-4.svg?raw';
import logo5 from './logos/logo-5.svg?raw';
import logo6 from './logos/logo-6.svg?raw';
import logo7 from './logos/logo-7.svg?raw';
import logo8 from './logos/logo-8.svg?raw';
import logo10 from './logos/logo-10.svg?raw';
import logo12 from './logos/logo-12.svg?raw';
import logo15 from './logos/logo-15.svg?raw';

/** The logo ids, matched case-sensitively; the host knows exactly these. */
export const LOGO_IDS = ['logo-4', 'logo-5', 'logo-6', 'logo-7', 'logo-8', 'logo-10', 'logo-12', 'logo-15'] as const;
export type LogoId = (typeof LOGO_IDS)[number];

/** What a workspace shows when its logo is missing or not one of the eight, and what shows outside a workspace. */
export const DEFAULT_LOGO: LogoId = 'logo-5';

const SVG: Record<LogoId, string> = {
  'logo-4': logo4,
  'logo-5': logo5,
  'logo-6': logo6,
  'logo-7': logo7,
  'logo-8': logo8,
  'logo-10': logo10,
  'logo-12': logo12,
  'logo-15': logo15,
};

export function isLogoId(value: unknown): value is LogoId {
  return typeof value === 'string' && (LOGO_IDS as readonly string[]).includes(value);
}

/** The logo's SVG as a data URL; an id that is not one of the eight gives the default logo's. */
export function logoImage(id: string): string {
  return `data:image/svg+xml,${encodeURIComponent(SVG[isLogoId(id) ? id : DEFAULT_LOGO])}`;
}
