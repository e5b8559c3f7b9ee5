// The one byte form of JSON data that is hashed or sent in pieces. The service
// recomputes the canonical hash over the request it receives, so every byte
// here is part of a contract: compact JSON text as UTF-8, the same text a
// standard JSON serialisation gives, with members optionally in canonical
// order. The text is produced lazily in chunks of exactly the byte budget so a
// command of any size needs about one chunk and one string slice of memory.

import { Sha256Hasher } from './sha256';

const DEFAULT_BYTE_BUDGET = 65_536;
const MIN_BYTE_BUDGET = 4;
// Long strings are escaped a slice at a time so the escaped copy stays small.
const STRING_SLICE_UNITS = 4_096;
// A chunk buffer grows towards a large budget instead of being allocated whole.
const INITIAL_CHUNK_CAPACITY = 1 << 20;
const SHORT_TEXT_UNITS = 64;
const MAX_ARRAY_INDEX = 4_294_967_294;

const utf8 = new TextEncoder();

/**
 * The encoding of value as a lazy sequence of chunks: every chunk but the last
 * holds exactly budget bytes, the last from 1 byte to budget. Errors surface as
 * the sequence is consumed; chunks already taken stay valid.
 */
export function* encodeWireCommand(
  value: unknown,
  budget: number = DEFAULT_BYTE_BUDGET,
  canonical = false,
): Generator<Uint8Array<ArrayBuffer>, void, undefined> {
  if (!Number.isSafeInteger(budget) || budget < MIN_BYTE_BUDGET) {
    throw new RangeError('invalid byte budget');
  }
  const out = new ChunkPacker(budget);
  const onPath = new Set<object>();
  const frames: Frame[] = [];

  // Writes a scalar at once; opens a frame for an array or object. Long
  // strings go through writeLongString, which yields between slices.
  const begin = (item: unknown): string | undefined => {
    switch (typeof item) {
      case 'string':
        if (item.length > STRING_SLICE_UNITS) return item;
        writeShortString(out, item);
        return undefined;
      case 'number':
        out.ascii(Number.isFinite(item) ? String(item) : 'null');
        return undefined;
      case 'boolean':
        out.ascii(item ? 'true' : 'false');
        return undefined;
      case 'object':
        break;
      default:
        throw new TypeError('wire command is not JSON data');
    }
    if (item === null) {
      out.ascii('null');
      return undefined;
    }
    if (onPath.has(item)) throw new TypeError('circular wire command');
    if (Array.isArray(item)) {
      onPath.add(item);
      frames.push({ kind: 'array', array: item, next: 0 });
      out.ascii('[');
      return undefined;
    }
    if (!isPlainObject(item)) throw new TypeError('wire command is not plain data');
    onPath.add(item);
    const record = item as Record<string, unknown>;
    frames.push({ kind: 'object', record, keys: memberKeys(record, canonical), next: 0, written: 0 });
    out.ascii('{');
    return undefined;
  };

  const longString = begin(value);
  if (longString !== undefined) yield* writeLongString(out, longString);
  const first = out.takeReady();
  if (first !== undefined) yield* first;

  while (frames.length > 0) {
    const frame = frames[frames.length - 1]!;
    let pending: string | undefined;
    if (frame.kind === 'array') {
      if (frame.next < frame.array.length) {
        if (frame.next > 0) out.ascii(',');
        const element: unknown = frame.array[frame.next++];
        if (element === undefined) out.ascii('null');
        else pending = begin(element);
      } else {
        out.ascii(']');
        frames.pop();
        onPath.delete(frame.array);
      }
    } else {
      let key: string | undefined;
      let member: unknown;
      while (frame.next < frame.keys.length) {
        const candidate = frame.keys[frame.next++]!;
        member = frame.record[candidate];
        if (member !== undefined) {
          key = candidate;
          break;
        }
      }
      if (key === undefined) {
        out.ascii('}');
        frames.pop();
        onPath.delete(frame.record);
      } else {
        if (frame.written++ > 0) out.ascii(',');
        if (key.length > STRING_SLICE_UNITS) yield* writeLongString(out, key);
        else writeShortString(out, key);
        out.ascii(':');
        pending = begin(member);
      }
    }
    if (pending !== undefined) yield* writeLongString(out, pending);
    const ready = out.takeReady();
    if (ready !== undefined) yield* ready;
  }

  const last = out.finish();
  if (last !== undefined) yield last;
}

/** The canonical hash: lower-case hexadecimal SHA-256 of the canonical encoding. */
export function wireCommandDigest(value: unknown): string {
  const hasher = new Sha256Hasher();
  for (const chunk of encodeWireCommand(value, DEFAULT_BYTE_BUDGET, true)) hasher.update(chunk);
  return hasher.digestHex();
}

type Frame =
  | { kind: 'array'; array: readonly unknown[]; next: number }
  | { kind: 'object'; record: Record<string, unknown>; keys: string[]; next: number; written: number };

function isPlainObject(item: object): boolean {
  const prototype: unknown = Object.getPrototypeOf(item);
  return prototype === Object.prototype || prototype === null;
}

function isArrayIndexKey(key: string): boolean {
  return /^(?:0|[1-9][0-9]{0,9})$/.test(key) && Number(key) <= MAX_ARRAY_INDEX;
}

function memberKeys(record: Record<string, unknown>, canonical: boolean): string[] {
  // Own enumerable string keys already come in the object's own property order.
  const keys = Object.keys(record);
  if (!canonical) return keys;
  const indexes: string[] = [];
  const names: string[] = [];
  for (const key of keys) (isArrayIndexKey(key) ? indexes : names).push(key);
  indexes.sort((a, b) => Number(a) - Number(b));
  // The default sort compares UTF-16 code units, which is the canonical order.
  names.sort();
  return indexes.concat(names);
}

function writeShortString(out: ChunkPacker, text: string): void {
  out.ascii('"');
  out.text(escapeStringContent(text));
  out.ascii('"');
}

function* writeLongString(out: ChunkPacker, text: string): Generator<Uint8Array<ArrayBuffer>, void, undefined> {
  out.ascii('"');
  for (let start = 0; start < text.length;) {
    let end = Math.min(start + STRING_SLICE_UNITS, text.length);
    if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) && isLowSurrogate(text.charCodeAt(end))) {
      end -= 1;
    }
    out.text(escapeStringContent(text.slice(start, end)));
    const ready = out.takeReady();
    if (ready !== undefined) yield* ready;
    start = end;
  }
  out.ascii('"');
}

const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;
const SHORT_ESCAPES: Record<number, string> = {
  0x08: '\\b',
  0x09: '\\t',
  0x0a: '\\n',
  0x0c: '\\f',
  0x0d: '\\r',
  0x22: '\\"',
  0x5c: '\\\\',
};

function isHighSurrogate(unit: number): boolean {
  return unit >= 0xd800 && unit <= 0xdbff;
}

function isLowSurrogate(unit: number): boolean {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

// The string's characters with JSON escapes, without the quotes. The result
// holds no lone surrogate, so its UTF-8 form is exact.
function escapeStringContent(text: string): string {
  if (!NEEDS_ESCAPE.test(text)) return text;
  let escaped = '';
  let runStart = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    let replacement: string;
    if (unit < 0x20 || unit === 0x22 || unit === 0x5c) {
      replacement = SHORT_ESCAPES[unit] ?? `\\u00${unit.toString(16).padStart(2, '0')}`;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      if (isHighSurrogate(unit) && i + 1 < text.length && isLowSurrogate(text.charCodeAt(i + 1))) {
        i += 1;
        continue;
      }
      replacement = `\\u${unit.toString(16)}`;
    } else {
      continue;
    }
    escaped += text.slice(runStart, i) + replacement;
    runStart = i + 1;
  }
  return escaped + text.slice(runStart);
}

// Packs UTF-8 bytes into chunks of exactly the budget. Full chunks wait in
// `ready` until the generator hands them out; a handed-out chunk is never
// written again.
class ChunkPacker {
  private buffer: Uint8Array<ArrayBuffer>;
  private fill = 0;
  private ready: Uint8Array<ArrayBuffer>[] = [];
  private readonly scratch = new Uint8Array(4);

  constructor(private readonly budget: number) {
    this.buffer = new Uint8Array(Math.min(budget, INITIAL_CHUNK_CAPACITY));
  }

  /** Text known to be ASCII: punctuation, keywords and number texts. */
  ascii(text: string): void {
    for (let i = 0; i < text.length; i++) {
      if (this.fill === this.buffer.length) this.makeRoom();
      this.buffer[this.fill++] = text.charCodeAt(i);
    }
  }

  /** Any text without lone surrogates, as UTF-8 split at byte positions. */
  text(text: string): void {
    // Short texts (keys, most values) are cheaper to write by hand than to
    // hand to the encoder through a fresh view of the buffer.
    if (text.length <= SHORT_TEXT_UNITS && this.buffer.length - this.fill >= text.length * 3) {
      this.shortText(text);
      return;
    }
    let rest = text;
    while (rest.length > 0) {
      if (this.fill === this.buffer.length) this.makeRoom();
      const { read, written } = utf8.encodeInto(rest, this.buffer.subarray(this.fill));
      this.fill += written;
      if (read === rest.length) return;
      rest = rest.slice(read);
      if (this.fill < this.buffer.length) {
        // The next character does not fit whole: its bytes straddle two chunks.
        const units = rest.codePointAt(0)! > 0xffff ? 2 : 1;
        const { written: length } = utf8.encodeInto(rest.slice(0, units), this.scratch);
        this.bytes(this.scratch.subarray(0, length));
        rest = rest.slice(units);
      }
    }
  }

  // Room for three bytes per UTF-16 unit is checked by the caller: a pair
  // takes four bytes for two units, any other unit at most three.
  private shortText(text: string): void {
    const buffer = this.buffer;
    let fill = this.fill;
    for (let i = 0; i < text.length; i++) {
      let point = text.charCodeAt(i);
      if (point < 0x80) {
        buffer[fill++] = point;
        continue;
      }
      if (point < 0x800) {
        buffer[fill++] = 0xc0 | (point >> 6);
        buffer[fill++] = 0x80 | (point & 0x3f);
        continue;
      }
      if (point >= 0xd800 && point <= 0xdbff) {
        // Never a lone half here: escaping replaced those.
        point = 0x10000 + ((point - 0xd800) << 10) + (text.charCodeAt(++i) - 0xdc00);
        buffer[fill++] = 0xf0 | (point >> 18);
        buffer[fill++] = 0x80 | ((point >> 12) & 0x3f);
        buffer[fill++] = 0x80 | ((point >> 6) & 0x3f);
        buffer[fill++] = 0x80 | (point & 0x3f);
        continue;
      }
      buffer[fill++] = 0xe0 | (point >> 12);
      buffer[fill++] = 0x80 | ((point >> 6) & 0x3f);
      buffer[fill++] = 0x80 | (point & 0x3f);
    }
    this.fill = fill;
  }

  /** The full chunks waiting to be handed out, or undefined when there are none. */
  takeReady(): Uint8Array<ArrayBuffer>[] | undefined {
    if (this.ready.length === 0) return undefined;
    const batch = this.ready;
    this.ready = [];
    return batch;
  }

  /** The filled part of the last chunk, or undefined when it holds no byte. */
  finish(): Uint8Array<ArrayBuffer> | undefined {
    if (this.fill === 0) return undefined;
    return this.fill === this.buffer.length ? this.buffer : this.buffer.slice(0, this.fill);
  }

  private bytes(bytes: Uint8Array): void {
    for (const byte of bytes) {
      if (this.fill === this.buffer.length) this.makeRoom();
      this.buffer[this.fill++] = byte;
    }
  }

  private makeRoom(): void {
    if (this.buffer.length === this.budget) {
      this.ready.push(this.buffer);
      this.buffer = new Uint8Array(Math.min(this.budget, INITIAL_CHUNK_CAPACITY));
      this.fill = 0;
      return;
    }
    const grown = new Uint8Array(Math.min(this.budget, this.buffer.length * 2));
    grown.set(this.buffer);
    this.buffer = grown;
  }
}
