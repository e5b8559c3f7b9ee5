import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { Sha256Hasher } from './sha256';

const ascii = (text: string) => new TextEncoder().encode(text);
const nodeSha256 = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');

// Seeded (mulberry32), so a failing case can be replayed from its seed; nearby
// seeds give unrelated sequences.
function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}

function randomBytes(length: number, random: () => number): Uint8Array {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = Math.floor(random() * 256);
  return bytes;
}

describe('Sha256Hasher', () => {
  it.each([
    ['no bytes', ascii(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
    ['abc', ascii('abc'), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
    [
      'the two-block message',
      ascii('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq'),
      '248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1',
    ],
    ['a million letters a', new Uint8Array(1_000_000).fill(0x61), 'cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0'],
  ])('matches the FIPS 180-4 vector for %s', (_name, bytes, digest) => {
    expect(new Sha256Hasher().update(bytes).digestHex()).toBe(digest);
  });

  it('agrees with node crypto at every length around the padding boundaries', () => {
    const random = seeded(1);
    for (let length = 0; length <= 200; length++) {
      const bytes = randomBytes(length, random);
      expect(new Sha256Hasher().update(bytes).digestHex(), `length ${length}`).toBe(nodeSha256(bytes));
    }
  });

  it('gives the same digest whatever the split of the data', () => {
    for (const seed of [2, 3, 4, 5, 6]) {
      const random = seeded(seed);
      const bytes = randomBytes(5_000 + Math.floor(random() * 5_000), random);
      const hasher = new Sha256Hasher();
      for (let offset = 0; offset < bytes.length;) {
        // Pieces from empty up to a few blocks, so every block phase is met.
        const length = Math.floor(random() * 200);
        hasher.update(bytes.subarray(offset, offset + length));
        offset += length;
      }
      expect(hasher.size, `seed ${seed}`).toBe(bytes.length);
      expect(hasher.digestHex(), `seed ${seed}`).toBe(nodeSha256(bytes));
    }
  });

  it('chains updates on the same hasher', () => {
    const hasher = new Sha256Hasher();
    expect(hasher.update(ascii('a')).update(ascii('bc'))).toBe(hasher);
    expect(hasher.digestHex()).toBe(nodeSha256(ascii('abc')));
  });

  it('refuses any use after the digest was taken', () => {
    const hasher = new Sha256Hasher().update(ascii('abc'));
    hasher.digestHex();
    for (const use of [() => hasher.digestHex(), () => hasher.update(ascii('d'))]) {
      let thrown: unknown;
      try {
        use();
      } catch (error) {
        thrown = error;
      }
      expect(thrown).toBeInstanceOf(Error);
      expect((thrown as Error).constructor).toBe(Error);
      expect((thrown as Error).message).toBe('digest already finalized');
    }
  });

  it('refuses to count past the safe integer range and keeps what it had', () => {
    const hasher = new Sha256Hasher().update(ascii('abc'));
    // No real array can be this long; the size check comes before any byte is read.
    const huge = { length: Number.MAX_SAFE_INTEGER } as unknown as Uint8Array;
    expect(() => hasher.update(huge)).toThrow(new RangeError('digest size overflow'));
    expect(() => hasher.update(huge)).toThrow(RangeError);
    expect(hasher.size).toBe(3);
    expect(hasher.digestHex()).toBe(nodeSha256(ascii('abc')));
  });
});
