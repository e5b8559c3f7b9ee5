import { describe, expect, it } from 'vitest';
import { base64UrlDecode, base64UrlEncode } from './base64url';

const CASES = [
  { bytes: [], text: '' },
  { bytes: [0xfb], text: '-w' },
  { bytes: [0xff, 0xff], text: '__8' },
  { bytes: [0x66, 0x6f, 0x6f], text: 'Zm9v' },
  { bytes: [0x66, 0x6f, 0x6f, 0x62], text: 'Zm9vYg' },
];

describe('base64UrlEncode', () => {
  it.each(CASES)('$bytes gives "$text", with "-" and "_" for "+" and "/" and no fill', ({ bytes, text }) => {
    expect(base64UrlEncode(new Uint8Array(bytes))).toBe(text);
  });
});

describe('base64UrlDecode', () => {
  it.each(CASES)('"$text" gives $bytes', ({ bytes, text }) => {
    expect(base64UrlDecode(text)).toEqual(new Uint8Array(bytes));
  });

  it('gives back every byte value it encoded', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64UrlDecode(base64UrlEncode(all))).toEqual(all);
  });

  it.each([
    ['fill', 'Zm8='],
    ['the standard alphabet', '+w'],
    ['a slash', '/w'],
    ['a blank', 'Zm 9v'],
    ['a length of remainder 1', 'Zm9vY'],
    ['a character beyond ASCII', 'Zm9ë'],
  ])('refuses %s', (_what, text) => {
    expect(base64UrlDecode(text)).toBeNull();
  });
});
