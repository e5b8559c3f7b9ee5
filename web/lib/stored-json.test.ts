import { describe, expect, it } from 'vitest';
import { compactJson, storedForm } from './stored-json';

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
