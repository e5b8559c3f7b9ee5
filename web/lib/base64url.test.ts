import { describe, expect, it } from 'vitest';
import { base64UrlEncode } from './base64url';

describe('base64UrlEncode', () => {
  it.each([
    { bytes: [], text: '' },
    { bytes: [0xfb], text: '-w' },
    { bytes: [0xff, 0xff], text: '__8' },
    { bytes: [0x66, 0x6f, 0x6f], text: 'Zm9v' },
  ])('$bytes gives "$text", with "-" and "_" for "+" and "/" and no fill', ({ bytes, text }) => {
    expect(base64UrlEncode(new Uint8Array(bytes))).toBe(text);
  });
});
