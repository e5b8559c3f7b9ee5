import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { DEFAULT_LOGO, isLogoId, LOGO_IDS, logoImage } from './logos';

const svgFile = (id: string) => readFileSync(join(import.meta.dirname, 'logos', `${id}.svg`), 'utf8');
const PREFIX = 'data:image/svg+xml,';

describe('logoImage', () => {
  it.each(LOGO_IDS)('gives %s its own SVG as a data URL', (id) => {
    const url = logoImage(id);
    expect(url.startsWith(PREFIX)).toBe(true);
    expect(decodeURIComponent(url.slice(PREFIX.length))).toBe(svgFile(id));
    expect(svgFile(id)).toMatch(/^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" viewBox="0 0 512 512"/);
  });

  it('gives each of the eight a different picture', () => {
    expect(new Set(LOGO_IDS.map(logoImage)).size).toBe(8);
  });

  it.each(['LOGO-8', 'logo-9', 'logo-5 ', '', 'logo-05', 'logö-5', 'constructor', '__proto__'])('gives the unknown id %j the default logo', (id) => {
    expect(logoImage(id)).toBe(logoImage(DEFAULT_LOGO));
    expect(isLogoId(id)).toBe(false);
  });

  it('keeps the data URL free of characters the favicon link would need escaped', () => {
    for (const id of LOGO_IDS) expect(logoImage(id)).not.toMatch(/[\s"'<>#]/);
  });
});
