// How the workspace database keeps a value: compact JSON with the members of
// every object in byte order of their UTF-8 form. The store keeps values it
// wrote itself between calls (the outbox index), and those must be exactly
// what a fresh read of them would answer.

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

// JSON.stringify writes members in insertion order, so an object rebuilt in
// byte order of its names comes out as the host would store it.
function inByteOrder(this: unknown, _name: string, value: unknown): unknown {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
  const record = value as Record<string, unknown>;
  const names = Object.keys(record);
  if (names.length < 2) return value;
  const sorted: Record<string, unknown> = {};
  for (const name of names.sort(compareUtf8)) sorted[name] = record[name];
  return sorted;
}

/** Compact JSON with the members of every object in byte order, as the host stores values. */
export function compactJson(value: unknown): string {
  return JSON.stringify(value, inByteOrder) ?? 'null';
}

/**
 * The value as a read of it would answer once stored: through JSON text (so
 * undefined members vanish, toJSON applies and nothing is shared with the
 * caller), with every object's members in stored order.
 */
export function storedForm<T>(value: T): T {
  return JSON.parse(compactJson(value)) as T;
}
