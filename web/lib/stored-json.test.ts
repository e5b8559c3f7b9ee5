import { describe, expect, it } from 'vitest';
import { compactJson, compactJsonByReplacer, isStoredForm, storedForm, storedFormInPlace } from './stored-json';

describe('compactJson', () => {
  it.each([
    { name: 'a lone high surrogate at the end', value: { t: 'cut \uD83D' }, stored: '{"t":"cut \uFFFD"}' },
    { name: 'a lone low surrogate', value: ['\uDE00x'], stored: '["\uFFFDx"]' },
    { name: 'two halves the wrong way round', value: '\uDE00\uD83D', stored: '"\uFFFD\uFFFD"' },
    { name: 'a whole pair, kept', value: '\uD83D\uDE00', stored: '"\uD83D\uDE00"' },
    // Repaired, the name sorts before U+FFFF; as a surrogate it would sort after it.
    { name: 'a name with a lone surrogate, sorted as repaired', value: { '\uFFFF': 1, '\uD800': 2, z: 3 }, stored: '{"z":3,"\uFFFD":2,"\uFFFF":1}' },
  ])('stores $name as the host does', ({ value, stored }) => {
    expect(compactJson(value)).toBe(stored);
    expect(storedForm(value)).toEqual(JSON.parse(stored));
  });
});

describe('compactJson against the replacer throughout', () => {
  // A small seeded generator, so a failing value can be made again from its seed.
  function generator(seed: number) {
    let state = seed >>> 0;
    const next = () => ((state = (Math.imul(state, 1_664_525) + 1_013_904_223) >>> 0) / 2 ** 32);
    const pick = <T>(list: readonly T[]): T => list[Math.floor(next() * list.length)]!;
    const NAMES = ['a', 'b', 'B', 'é', 'e', '0', '1', '2', '10', '01', '-1', '4294967295', '\uFFFF', '\uD800', '\uDE00x', '\uD83D\uDE00', 'z', 'toJSON'];
    const TEXTS = ['', 'plain', 'cut \uD83D', '\uDE00', '\uD83D\uDE00', 'é'];
    const value = (depth: number): unknown => {
      const kind = depth > 3 ? Math.floor(next() * 4) : Math.floor(next() * 8);
      if (kind === 0) return pick(TEXTS);
      if (kind === 1) return pick([0, -0, 1.5, -7, 1e300, true, false, null]);
      if (kind === 2) return pick([undefined, () => 1]);
      if (kind === 3) return Math.floor(next() * 1000);
      if (kind === 4) return Array.from({ length: Math.floor(next() * 4) }, () => value(depth + 1));
      if (kind === 5) return new Date(Math.floor(next() * 2e12));
      const object: Record<string, unknown> = {};
      for (let n = Math.floor(next() * 5); n > 0; n--) object[pick(NAMES)] = value(depth + 1);
      return object;
    };
    return () => value(0);
  }

  it('writes the same text for 2,000 generated values', () => {
    for (let seed = 1; seed <= 2_000; seed++) {
      const value = generator(seed)();
      expect({ seed, text: compactJson(value) }).toEqual({ seed, text: compactJsonByReplacer(value) });
    }
  });

  it('takes a value for its stored form only when a read of it would answer it as it stands', () => {
    let taken = 0;
    for (let seed = 1; seed <= 2_000; seed++) {
      const value = generator(seed)();
      expect({ seed, stored: isStoredForm(storedForm(value)) }).toEqual({ seed, stored: true });
      const inPlace = storedFormInPlace(value);
      if (inPlace !== undefined) expect({ seed, text: JSON.stringify(inPlace), value: inPlace }).toEqual({ seed, text: compactJson(value), value: storedForm(value) });
      if (!isStoredForm(value)) continue;
      taken += 1;
      expect({ seed, text: JSON.stringify(value) }).toEqual({ seed, text: compactJson(value) });
      expect(storedForm(value)).toEqual(value);
    }
    expect(taken).toBeGreaterThan(100);
    expect(storedFormInPlace({ b: [1], a: { d: 1, c: 2 } })).toEqual({ a: { c: 2, d: 1 }, b: [1] });
    for (const unsure of [{ b: 1, a: 2 }, { a: undefined }, new Array(2), { n: -0 }, { n: NaN }, 'cut \uD83D', { 'cut \uD83D': 1 }, new Date(0)]) {
      expect(isStoredForm(unsure)).toBe(false);
    }
  });

  it('writes a value in stored order already as it stands', () => {
    const stored = JSON.parse(compactJson({ b: [{ y: 1, x: '\uD800' }], a: { '2': 1, '10': 2, c: 3 } })) as unknown;
    expect(compactJson(stored)).toBe(JSON.stringify(stored));
    expect(compactJson(stored)).toBe(compactJsonByReplacer(stored));
  });
});
