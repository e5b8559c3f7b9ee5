// How the workspace database keeps a value: compact JSON with the members of
// every object in byte order of their UTF-8 form, and every lone surrogate
// (half of a character, as text cut in the middle of one leaves) made U+FFFD,
// which is how the host reads it. The store keeps values it wrote itself
// between calls (the outbox index), and those must be exactly what a fresh
// read of them would answer.

/**
 * Byte order of the UTF-8 form, which is code point order. UTF-16 code units
 * agree with it except that surrogates (code points above U+FFFF) must sort
 * after U+E000..U+FFFF.
 */
export function compareUtf8(a: string, b: string): number {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(i);
    if (x !== y) return utf8Rank(x) - utf8Rank(y);
  }
  return a.length - b.length;
}

function utf8Rank(unit: number): number {
  if (unit >= 0xd800 && unit <= 0xdfff) return unit + 0x2000;
  if (unit >= 0xe000) return unit - 0x800;
  return unit;
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** The text with each lone surrogate replaced by U+FFFD, as the host repairs it. */
export function withoutLoneSurrogates(text: string): string {
  return text.replace(LONE_SURROGATE, '\uFFFD');
}

// JSON.stringify writes members in insertion order, so an object rebuilt in
// byte order of its (repaired) names comes out as the host would store it.
function asStored(this: unknown, _name: string, value: unknown): unknown {
  if (typeof value === 'string') return withoutLoneSurrogates(value);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  const record = value as Record<string, unknown>;
  const names = Object.keys(record);
  const repaired = names.map(withoutLoneSurrogates);
  if (names.length < 2 && repaired[0] === names[0]) return value;
  const order = names.map((name, at) => ({ name, stored: repaired[at]! })).sort((a, b) => compareUtf8(a.stored, b.stored));
  const sorted: Record<string, unknown> = {};
  for (const { name, stored } of order) sorted[stored] = record[name];
  return sorted;
}

/** Compact JSON with the members of every object in byte order, as the host stores values. */
export function compactJson(value: unknown): string {
  return JSON.stringify(value, asStored) ?? 'null';
}

/**
 * The value as a read of it would answer once stored: through JSON text (so
 * undefined members vanish, toJSON applies and nothing is shared with the
 * caller), with every object's members in stored order and its text repaired.
 */
export function storedForm<T>(value: T): T {
  return JSON.parse(compactJson(value)) as T;
}
