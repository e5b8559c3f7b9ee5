import { afterEach, describe, expect, it, vi } from 'vitest';
import { randomHexId } from './random-hex-id';

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('randomHexId', () => {
  it('is 32 lower-case hexadecimal digits, new every time', () => {
    const ids = new Set(Array.from({ length: 200 }, randomHexId));
    expect(ids.size).toBe(200);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{32}$/);
  });

  it('writes each of the 16 secure random bytes as two digits, leading zero kept', () => {
    const bytes = [0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xff, 0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xff];
    const getRandomValues = vi.fn((array: Uint8Array) => {
      array.set(bytes);
      return array;
    });
    vi.stubGlobal('crypto', { getRandomValues });
    expect(randomHexId()).toBe('00010a107f80abff00010a107f80abff');
    expect(getRandomValues.mock.calls[0]?.[0]).toHaveLength(16);
  });
});
