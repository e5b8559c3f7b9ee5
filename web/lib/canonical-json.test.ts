import { describe, expect, it } from 'vitest';
import { encodeWireCommand } from './wire-command-encoding';
import { canonicalJson } from './canonical-json';

const wireCanonical = (value: unknown) =>
  new TextDecoder().decode(Uint8Array.from([...encodeWireCommand(value, 65_536, true)].flatMap((chunk) => [...chunk])));

describe('canonicalJson', () => {
  it('sorts the members of every object by code unit and keeps arrays in order', () => {
    expect(canonicalJson({ b: 1, a: [3, 1, { z: null, y: 'x' }], A: true })).toBe('{"A":true,"a":[3,1,{"y":"x","z":null}],"b":1}');
  });

  it('orders integer-like names as text and astral characters by their surrogates', () => {
    const value = { '9': 'nine', '10': 'ten', b: 0, '\uFFFF': 1, '\u{1F600}': 2 };
    // Code units: "10" < "9" < "b" < U+D83D… (the smiley) < U+FFFF.
    expect(canonicalJson(value)).toBe('{"10":"ten","9":"nine","b":0,"\u{1F600}":2,"\uFFFF":1}');
    // The wire encoding's canonical order is another contract: integer-like names first.
    expect(wireCanonical(value)).not.toBe(canonicalJson(value));
    expect(wireCanonical(value).startsWith('{"9":"nine","10":"ten"')).toBe(true);
  });

  it('gives the same text for equal values built in any member order', () => {
    expect(canonicalJson({ id: 'v', incarnation: 'i', accountId: 'a' })).toBe(canonicalJson({ accountId: 'a', id: 'v', incarnation: 'i' }));
    expect(canonicalJson({ x: { b: 1, a: 2 } })).not.toBe(canonicalJson({ x: { b: 2, a: 1 } }));
  });

  it('treats everything else as JSON.stringify does', () => {
    const cases: unknown[] = [
      null,
      'text "quoted" \n',
      0,
      -1.5,
      true,
      [undefined, () => 1, Symbol('s'), NaN, Infinity],
      { dropped: undefined, fn: () => 1, kept: 1 },
      new Date(Date.UTC(2026, 0, 2)),
      { toJSON: () => ({ b: 1, a: 2 }) },
      new String('boxed'),
    ];
    for (const value of cases) expect(canonicalJson(value)).toBe(JSON.stringify(value, sortedReplacer));
    expect(canonicalJson(undefined)).toBeUndefined();
    expect(() => canonicalJson({ big: 1n })).toThrow(TypeError);
  });

  it('refuses a circular value and accepts a value shared twice', () => {
    const shared = { x: 1 };
    expect(canonicalJson({ a: shared, b: [shared] })).toBe('{"a":{"x":1},"b":[{"x":1}]}');
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(() => canonicalJson(circular)).toThrow(TypeError);
  });
});

// A reference for values without integer-like names (where object order is insertion order).
function sortedReplacer(_key: string, value: unknown) {
  if (value === null || typeof value !== 'object' || Array.isArray(value) || value instanceof String) return value;
  const record = value as Record<string, unknown>;
  return Object.fromEntries(
    Object.keys(record)
      .sort()
      .map((name) => [name, record[name]]),
  );
}
