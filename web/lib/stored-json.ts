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

/**
 * Compact JSON with the members of every object in byte order, as the host
 * stores values. Plain values are first brought into stored order in a walk
 * that copies only what is out of order, so the text is written by
 * JSON.stringify alone: a replacer function, called back for every value,
 * costs several times as much. Anything the walk does not take for plain
 * data (toJSON, class instances, cycles, nesting too deep for it) is written
 * through the replacer.
 */
export function compactJson(value: unknown): string {
  let stored: unknown;
  try {
    stored = inStoredOrder(value);
  } catch {
    return compactJsonByReplacer(value);
  }
  return JSON.stringify(stored) ?? 'null';
}

/** compactJson with the replacer throughout: what the walk must always agree with. */
export function compactJsonByReplacer(value: unknown): string {
  return JSON.stringify(value, asStored) ?? 'null';
}

/** Thrown inside the walk for a value it leaves to the replacer. */
const NOT_PLAIN = new Error('not plain JSON data');

const HAS_SURROGATE = /[\uD800-\uDFFF]/;

// An array index as the engine orders object members: it lists those first, by number.
const isIndexName = (name: string): boolean => {
  const first = name.charCodeAt(0);
  if (first < 0x30 || first > 0x39) return false;
  return (name === '0' || (first !== 0x30 && /^[0-9]+$/.test(name))) && Number(name) < 2 ** 32 - 1;
};

// The value as asStored would have JSON.stringify see it: the same object
// where it is in stored order already, else a copy put in order.
function inStoredOrder(value: unknown): unknown {
  if (typeof value === 'string') return HAS_SURROGATE.test(value) ? withoutLoneSurrogates(value) : value;
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) {
    let copy: unknown[] | null = null;
    for (let at = 0; at < value.length; at++) {
      const element: unknown = value[at];
      const stored = inStoredOrder(element);
      if (stored !== element && copy === null) copy = value.slice(0, at);
      if (copy !== null) copy.push(stored);
    }
    return copy ?? value;
  }
  const prototype: unknown = Object.getPrototypeOf(value);
  if ((prototype !== Object.prototype && prototype !== null) || typeof (value as { toJSON?: unknown }).toJSON === 'function') throw NOT_PLAIN;
  const record = value as Record<string, unknown>;
  const names = Object.keys(record);
  // The replacer assigns members to a new object, where this name would set the prototype instead.
  if (Object.hasOwn(record, '__proto__')) throw NOT_PLAIN;
  let ordered = true;
  for (let at = 0; at < names.length && ordered; at++) {
    const name = names[at]!;
    if (HAS_SURROGATE.test(name)) ordered = false;
    else if (at > 0 && !isIndexName(name) && !isIndexName(names[at - 1]!) && compareUtf8(names[at - 1]!, name) >= 0) ordered = false;
  }
  if (!ordered) {
    const sorted = asStored.call(undefined, '', record) as Record<string, unknown>;
    const copy: Record<string, unknown> = {};
    for (const name of Object.keys(sorted)) copy[name] = inStoredOrder(sorted[name]);
    return copy;
  }
  let copy: Record<string, unknown> | null = null;
  for (let at = 0; at < names.length; at++) {
    const name = names[at]!;
    const member = record[name];
    const stored = inStoredOrder(member);
    if (stored !== member && copy === null) {
      copy = {};
      for (let before = 0; before < at; before++) copy[names[before]!] = record[names[before]!];
    }
    if (copy !== null) copy[name] = stored;
  }
  return copy ?? record;
}

/**
 * The value as a read of it would answer once stored: through JSON text (so
 * undefined members vanish, toJSON applies and nothing is shared with the
 * caller), with every object's members in stored order and its text repaired.
 */
export function storedForm<T>(value: T): T {
  return JSON.parse(compactJson(value)) as T;
}

/**
 * The value as a read of it would answer once stored, without a copy of
 * what is in stored order already (only the objects out of order are made
 * anew), when that is plain JSON data that needs nothing else (see
 * isStoredForm); else undefined. It shares its parts with the value.
 */
export function storedFormInPlace(value: unknown): unknown {
  try {
    const stored = inStoredOrder(value);
    return storedAsItStands(stored) ? stored : undefined;
  } catch {
    return undefined;
  }
}

/**
 * Whether the value is exactly what a read would answer once it is stored:
 * plain JSON data (no undefined member, no number JSON cannot hold as it
 * stands, no text to repair) with every object's members in stored order.
 * Such a value can be kept in place of a read of it. Shared parts are
 * allowed (a read answers copies of them); anything unsure answers false.
 */
export function isStoredForm(value: unknown): boolean {
  try {
    return storedAsItStands(value);
  } catch {
    return false;
  }
}

function storedAsItStands(value: unknown): boolean {
  if (value === null || typeof value === 'boolean') return true;
  if (typeof value === 'string') return !HAS_SURROGATE.test(value) || withoutLoneSurrogates(value) === value;
  if (typeof value === 'number') return Number.isFinite(value) && !Object.is(value, -0);
  if (typeof value !== 'object') return false;
  if (Array.isArray(value)) {
    for (let at = 0; at < value.length; at++) if (!(at in value) || !storedAsItStands(value[at])) return false;
    return true;
  }
  if (
    Object.getPrototypeOf(value) !== Object.prototype ||
    typeof (value as { toJSON?: unknown }).toJSON === 'function' ||
    Object.hasOwn(value, '__proto__')
  ) {
    return false;
  }
  const record = value as Record<string, unknown>;
  const names = Object.keys(record);
  for (let at = 0; at < names.length; at++) {
    const name = names[at]!;
    if (HAS_SURROGATE.test(name) && withoutLoneSurrogates(name) !== name) return false;
    // Index names come first in any object, a read's too: only the others have an order to keep.
    if (at > 0 && !isIndexName(name) && !isIndexName(names[at - 1]!) && compareUtf8(names[at - 1]!, name) >= 0) return false;
    if (!storedAsItStands(record[name])) return false;
  }
  return true;
}
