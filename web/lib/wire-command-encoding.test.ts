import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { encodeWireCommand, wireCommandDigest } from './wire-command-encoding';

const decoder = new TextDecoder();

function concat(chunks: Uint8Array[]): Uint8Array {
  const total = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.length;
  }
  return bytes;
}

const encode = (value: unknown, budget?: number, canonical?: boolean) => [...encodeWireCommand(value, budget, canonical)];
const text = (value: unknown, canonical = false) => decoder.decode(concat(encode(value, undefined, canonical)));
const bytesOf = (value: unknown, budget?: number) => concat(encode(value, budget));
// Lone surrogates make TextEncoder substitute U+FFFD, so the reference is built
// from the JSON text, which has them escaped.
const referenceBytes = (value: unknown) => new TextEncoder().encode(JSON.stringify(value));
// Rebuilding each object with its names inserted in sorted order gives the
// canonical order: the engine itself puts array-index keys first, ascending.
const canonicalReferenceBytes = (value: unknown) =>
  new TextEncoder().encode(
    JSON.stringify(value, (_key, item: unknown) =>
      item !== null && typeof item === 'object' && !Array.isArray(item)
        ? Object.fromEntries(
            Object.keys(item)
              .sort()
              .map((key) => [key, (item as Record<string, unknown>)[key]]),
          )
        : item,
    ),
  );

// Large arrays are compared as Latin-1 text: one character per byte, fast, and
// a readable difference when they disagree.
function expectSameBytes(actual: Uint8Array, expected: Uint8Array, label?: string): void {
  expect(Buffer.from(actual).toString('latin1'), label).toBe(Buffer.from(expected).toString('latin1'));
}

function thrownBy(action: () => unknown): unknown {
  try {
    action();
  } catch (error) {
    return error;
  }
  throw new Error('expected a failure');
}

// mulberry32: nearby seeds give unrelated sequences.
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

const SAMPLE_UNITS = ['a', 'Z', '"', '\\', '/', '\n', '\u0000', '\u001f', '\u007f', 'é', '€', '\u2028', '\ud83d\ude00', '\ud800', '\udfff', ' '];

function randomValue(random: () => number, depth: number): unknown {
  const pick = Math.floor(random() * (depth > 3 ? 5 : 7));
  switch (pick) {
    case 0:
      return null;
    case 1:
      return random() < 0.5;
    case 2:
      return [0, -0, 1.5, -1e-7, 1e21, 123456789, 5e-324, Number.NaN, 2 ** 53][Math.floor(random() * 9)];
    case 3:
    case 4: {
      let out = '';
      const length = Math.floor(random() * 12);
      for (let i = 0; i < length; i++) out += SAMPLE_UNITS[Math.floor(random() * SAMPLE_UNITS.length)];
      return out;
    }
    case 5:
      return Array.from({ length: Math.floor(random() * 4) }, () => randomValue(random, depth + 1));
    default: {
      const record: Record<string, unknown> = {};
      const count = Math.floor(random() * 4);
      for (let i = 0; i < count; i++) record[String(randomValue(random, 9))] = randomValue(random, depth + 1);
      return record;
    }
  }
}

describe('encodeWireCommand text', () => {
  it.each<[string, unknown, string]>([
    ['null', null, 'null'],
    ['booleans', [true, false], '[true,false]'],
    ['minus zero', -0, '0'],
    ['10^21', 1e21, '1e+21'],
    ['just below 10^21', 999999999999999900000, '999999999999999900000'],
    ['10^-7', 0.0000001, '1e-7'],
    ['10^-6', 0.000001, '0.000001'],
    ['a fraction', -1.5, '-1.5'],
    ['the shortest round-trip form', 0.1 + 0.2, '0.30000000000000004'],
    ['the smallest double', 5e-324, '5e-324'],
    ['non-finite numbers', [Number.NaN, Infinity, -Infinity], '[null,null,null]'],
    ['an undefined element and a hole', [undefined, , 1], '[null,null,1]'],
    ['an undefined member', { a: undefined, b: 1, c: undefined }, '{"b":1}'],
    ['only undefined members', { a: undefined }, '{}'],
    ['empty containers', [[], {}], '[[],{}]'],
    ['short escapes', '"\\\b\t\n\f\r', '"\\"\\\\\\b\\t\\n\\f\\r"'],
    ['other control characters', '\u0000\u001f\u000b', '"\\u0000\\u001f\\u000b"'],
    ['characters written as themselves', '/\u007f\u2028\u2029é€', '"/\u007f\u2028\u2029é€"'],
    ['a surrogate pair', '\ud83d\ude00', '"\ud83d\ude00"'],
    ['lone surrogates', '\ud83d|\ude00|\udbff\ud800', '"\\ud83d|\\ude00|\\udbff\\ud800"'],
  ])('writes %s', (_name, value, expected) => {
    expect(text(value)).toBe(expected);
  });

  it('gives the bytes of a standard JSON serialisation for random data, at every budget', () => {
    for (let seed = 1; seed <= 300; seed++) {
      const random = seeded(seed);
      const value = randomValue(random, 0);
      const budget = 4 + (seed % 13);
      const chunks = encode(value, budget);
      expectSameBytes(concat(chunks), referenceBytes(value), `seed ${seed}`);
      expectSameBytes(concat(encode(value, budget, true)), canonicalReferenceBytes(value), `canonical, seed ${seed}`);
      chunks.forEach((chunk, i) => {
        if (i < chunks.length - 1) expect(chunk.length, `seed ${seed}`).toBe(budget);
        else expect(chunk.length, `seed ${seed}`).toBeGreaterThanOrEqual(1);
      });
    }
  });

  it('writes only the elements of an array and only own enumerable string keys of an object', () => {
    const array: unknown[] & { extra?: string } = [1, 2];
    array.extra = 'ignored';
    const record: Record<string | symbol, unknown> = { shown: 1, [Symbol('hidden')]: 2 };
    Object.defineProperty(record, 'hidden', { value: 3, enumerable: false });
    const inherited = Object.create(null) as Record<string, unknown>;
    inherited.own = true;
    expect(text([array, record, inherited])).toBe('[[1,2],{"shown":1},{"own":true}]');
  });
});

describe('encodeWireCommand key order', () => {
  it('writes integer-like keys first in both orders, then creation order or code-unit order', () => {
    const value = { b: 1, a: 2, 10: 3, 2: 4 };
    expect(text(value)).toBe('{"2":4,"10":3,"b":1,"a":2}');
    expect(text(value, true)).toBe('{"2":4,"10":3,"a":2,"b":1}');
  });

  it('compares UTF-16 code units, not code points, in canonical order', () => {
    const value = { a: 1, '\uff01': 2, '\u{1f600}': 3, Z: 4, ab: 5, '': 6 };
    expect(text(value, true)).toBe('{"":6,"Z":4,"a":1,"ab":5,"\u{1f600}":3,"\uff01":2}');
  });

  it('sorts keys that are not array indexes among the names', () => {
    const value = { b: 1, '01': 2, '-1': 3, '4294967295': 4, '4294967294': 5, '9': 6, '1.5': 7, '+1': 8 };
    expect(text(value, true)).toBe('{"9":6,"4294967294":5,"+1":8,"-1":3,"01":2,"1.5":7,"4294967295":4,"b":1}');
  });

  it('orders nested objects too', () => {
    expect(text({ z: { y: 1, x: [{ b: 1, a: 2 }] }, a: null }, true)).toBe('{"a":null,"z":{"x":[{"a":2,"b":1}],"y":1}}');
  });
});

describe('encodeWireCommand failures', () => {
  class Point {
    x = 1;
  }
  const circularObject: Record<string, unknown> = { a: 1 };
  circularObject.self = { again: circularObject };
  const circularArray: unknown[] = [1];
  circularArray.push([circularArray]);

  it.each<[string, unknown, ErrorConstructor, string]>([
    ['undefined as the whole value', undefined, TypeError, 'wire command is not JSON data'],
    ['a function member', { a: 1, f: () => 1 }, TypeError, 'wire command is not JSON data'],
    ['a serialisation hook', { toJSON: () => 'x' }, TypeError, 'wire command is not JSON data'],
    ['a function element', [() => 1], TypeError, 'wire command is not JSON data'],
    ['a symbol', [Symbol('s')], TypeError, 'wire command is not JSON data'],
    ['a big integer', { n: 1n }, TypeError, 'wire command is not JSON data'],
    ['a date', { when: new Date(0) }, TypeError, 'wire command is not plain data'],
    ['a map', [new Map()], TypeError, 'wire command is not plain data'],
    ['a set', new Set([1]), TypeError, 'wire command is not plain data'],
    ['a typed array', { bytes: new Uint8Array(2) }, TypeError, 'wire command is not plain data'],
    ['a class instance', { deep: [{ p: new Point() }] }, TypeError, 'wire command is not plain data'],
    ['a boxed string', [new String('x')], TypeError, 'wire command is not plain data'],
    ['an object inside itself', circularObject, TypeError, 'circular wire command'],
    ['an array inside itself', circularArray, TypeError, 'circular wire command'],
  ])('refuses %s', (_name, value, kind, message) => {
    const error = thrownBy(() => encode(value));
    expect(error).toBeInstanceOf(kind);
    expect((error as Error).message).toBe(message);
    expect(() => wireCommandDigest(value)).toThrow(message);
  });

  it('encodes an object used twice side by side', () => {
    const shared = { n: 1 };
    expect(text([shared, { a: shared, b: shared }])).toBe('[{"n":1},{"a":{"n":1},"b":{"n":1}}]');
  });

  it.each<[number, boolean]>([
    [3, false],
    [4, true],
    [65_536, true],
    [65_536.5, false],
    [Number.NaN, false],
    [-4, false],
    [2 ** 53, false],
    [Number.MAX_SAFE_INTEGER, true],
  ])('with budget %s accepts: %s', (budget, accepted) => {
    const sequence = encodeWireCommand({ a: 1 }, budget);
    if (accepted) {
      expect(decoder.decode(concat([...sequence]))).toBe('{"a":1}');
    } else {
      const error = thrownBy(() => sequence.next());
      expect(error).toBeInstanceOf(RangeError);
      expect((error as Error).message).toBe('invalid byte budget');
    }
  });

  it('fails only as the sequence is consumed and keeps the chunks taken before', () => {
    const value = ['x'.repeat(20), 'y'.repeat(20), () => 1];
    const sequence = encodeWireCommand(value, 8);
    const taken: Uint8Array[] = [];
    let failure: unknown;
    try {
      for (const chunk of sequence) taken.push(chunk);
    } catch (error) {
      failure = error;
    }
    expect((failure as Error).message).toBe('wire command is not JSON data');
    // `["xxxx…x","yyyy…y",` is 47 bytes: five full chunks were handed out first.
    expect(taken.map((chunk) => chunk.length)).toEqual([8, 8, 8, 8, 8]);
    expect(decoder.decode(concat(taken))).toBe(`["${'x'.repeat(20)}","${'y'.repeat(15)}`);
    expect(sequence.next().done).toBe(true);
  });
});

describe('encodeWireCommand chunks', () => {
  it('hands out exactly one chunk for an encoding of exactly the budget, and 65,536 + 1 for one byte more', () => {
    const exact = encode('a'.repeat(65_534));
    expect(exact.map((chunk) => chunk.length)).toEqual([65_536]);
    const over = encode('a'.repeat(65_535));
    expect(over.map((chunk) => chunk.length)).toEqual([65_536, 1]);
    expect(over[1]).toEqual(new Uint8Array([0x22]));
  });

  it('splits multi-byte characters at byte positions', () => {
    // `"` then é (2 bytes), € (3 bytes) and 😀 (4 bytes), repeated, then `"`.
    const value = 'é€😀'.repeat(5);
    for (const budget of [4, 5, 6, 7]) {
      const chunks = encode(value, budget);
      expectSameBytes(concat(chunks), referenceBytes(value), `budget ${budget}`);
      expect(
        chunks.slice(0, -1).every((chunk) => chunk.length === budget),
        `budget ${budget}`,
      ).toBe(true);
    }
  });

  it('hands out a new array for every chunk', () => {
    const chunks = encode({ list: Array.from({ length: 50 }, (_, i) => `item ${i}`) }, 16);
    expect(new Set(chunks.map((chunk) => chunk.buffer)).size).toBe(chunks.length);
    const before = chunks.map((chunk) => Array.from(chunk));
    expect(chunks.map((chunk) => Array.from(chunk))).toEqual(before);
  });

  it('produces chunks only as they are asked for', () => {
    let reads = 0;
    const value = Array.from({ length: 1_000 }, (_, i) => ({
      get value() {
        reads += 1;
        return `entry ${i}`;
      },
    }));
    const sequence = encodeWireCommand(value, 64);
    expect(reads).toBe(0);
    sequence.next();
    expect(reads).toBeGreaterThan(0);
    expect(reads).toBeLessThan(10);
    sequence.return(undefined);
  });

  it('handles budgets larger than the first buffer', () => {
    const value = { big: 'é'.repeat(700_000), more: 'x'.repeat(1_000) };
    const chunks = encode(value, 3_000_000);
    expect(chunks).toHaveLength(1);
    expectSameBytes(concat(chunks), referenceBytes(value));
  });
});

describe('encodeWireCommand long strings', () => {
  const withPairAt = (index: number) => {
    const units = 'abcdefghij'.repeat(1_000).split('');
    units[index] = '\ud83d';
    units[index + 1] = '\ude00';
    return units.join('');
  };

  it('keeps a surrogate pair across the slice boundary as one character', () => {
    const value = withPairAt(4_095);
    expect(value).toHaveLength(10_000);
    const written = bytesOf(value);
    expectSameBytes(written, referenceBytes(value));
    const asText = decoder.decode(written);
    expect(asText).toContain('\u{1f600}');
    expect(asText).not.toContain('\\ud83d');
  });

  it('still escapes lone surrogates at the slice boundary', () => {
    const loneHigh = `${'a'.repeat(4_095)}\ud83dx${'b'.repeat(5_000)}`;
    const loneLow = `${'a'.repeat(4_096)}\ude00${'b'.repeat(5_000)}`;
    for (const value of [loneHigh, loneLow]) {
      expectSameBytes(bytesOf(value, 7), referenceBytes(value));
    }
    expect(decoder.decode(bytesOf(loneHigh))).toContain('\\ud83dx');
  });

  it('writes long keys and long strings full of escapes exactly', () => {
    const key = `k${'\n"é'.repeat(3_000)}`;
    const value = { [key]: '\u0001\ud83d\ude00'.repeat(5_000), short: 1 };
    expectSameBytes(bytesOf(value, 1_000), referenceBytes(value));
  });
});

describe('wireCommandDigest', () => {
  const sha256 = (textValue: string) => createHash('sha256').update(textValue, 'utf8').digest('hex');

  it('hashes the canonical encoding', () => {
    const value = { z: [1, 'two', null, { y: true, x: -0 }], a: { 10: 'ten', 2: 'two', b: 'é' } };
    expect(wireCommandDigest(value)).toBe(sha256('{"a":{"2":"two","10":"ten","b":"é"},"z":[1,"two",null,{"x":0,"y":true}]}'));
  });

  it('does not depend on the creation order of keys', () => {
    expect(wireCommandDigest({ b: 1, a: { d: 2, c: 3 } })).toBe(wireCommandDigest({ a: { c: 3, d: 2 }, b: 1 }));
  });

  it('hashes values larger than one chunk', () => {
    const value = { operations: Array.from({ length: 5_000 }, (_, i) => ({ id: `op-${i}`, n: i })) };
    expect(wireCommandDigest(value)).toBe(sha256(JSON.stringify(value)));
  });
});
