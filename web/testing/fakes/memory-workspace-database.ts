// An in-memory stand-in for the host's workspace database commands, for tests
// and benchmarks. It answers what the host answers, the same way: arguments
// and answers cross a JSON text boundary as they do over the transport,
// failures are the host's plain texts, keys and object members come in byte
// order of their UTF-8 form, and the counter counts the commits. The shared
// contract suite runs against it and the real host alike, so it cannot drift
// silently.

import { DesktopWorkspaceBackend, type WorkspaceDatabaseBridge } from '../../store/backend/desktop-workspace-backend';
import type { WorkspaceChange, WorkspaceReadResult } from '../../store/backend/workspace-backend';
import { WORKSPACE_BUCKETS } from '../../store/backend/workspace-backend';
import { compactJson, compareUtf8 } from '../../lib/stored-json';

const NAMESPACE = 'flat_v1_';
const DATABASE_ID = /^[A-Za-z0-9_-]*$/;
const MAX_COUNTER = 2n ** 63n - 1n;
const BUCKET_NAMES: ReadonlySet<string> = new Set(WORKSPACE_BUCKETS);

interface Database {
  counter: bigint;
  /** bucket → key → the stored compact JSON text. */
  buckets: Map<string, Map<string, string>>;
}

interface DecodedWrite {
  bucket: string;
  key: string | null;
  value: unknown;
  clear: boolean;
  delete: boolean;
}

/** A failure as the host answers it: a plain text. */
type HostText = string;

export class MemoryWorkspaceDatabase implements WorkspaceDatabaseBridge {
  private readonly files = new Map<string, Database>();

  async workspaceRead(userId: string, buckets: readonly string[], keys: readonly string[] | null = null): Promise<WorkspaceReadResult> {
    const args = await overTransport({ userId, buckets, keys });
    const command = 'desktop_workspace_read';
    const id = take(command, 'userId', takeString(args, command, 'userId'));
    const names = take(command, 'buckets', takeStringList(args, command, 'buckets'));
    const chosen = args.keys == null ? null : take(command, 'keys', stringList(args.keys));
    const database = this.open(id);

    for (const bucket of names) if (!BUCKET_NAMES.has(bucket)) throw fail('unknown workspace bucket');
    // Like the host, the answer is written as text around the stored texts
    // and parsed once on the page's side; members come in byte order.
    const lists: string[] = [];
    for (const bucket of [...new Set(names)].sort(compareUtf8)) {
      const entries = database.buckets.get(bucket) ?? new Map<string, string>();
      const keys = chosen === null ? [...entries.keys()].sort(compareUtf8) : chosen.filter((key) => entries.has(key));
      const list = keys.map((key) => `{"key":${JSON.stringify(key)},"value":${entries.get(key)!}}`);
      lists.push(`${JSON.stringify(bucket)}:[${list.join(',')}]`);
    }
    return JSON.parse(`{"buckets":{${lists.join(',')}},"counter":${database.counter}}`) as WorkspaceReadResult;
  }

  async workspaceCommit(userId: string, change: WorkspaceChange): Promise<{ counter: number }> {
    const args = await overTransport({ userId, expectedCounter: change.expectedCounter, writes: change.writes });
    const command = 'desktop_workspace_commit';
    const id = take(command, 'userId', takeString(args, command, 'userId'));
    const expected = take(command, 'expectedCounter', takeI64(args, command, 'expectedCounter'));
    const writes = take(command, 'writes', takeWrites(args, command, 'writes'));
    const database = this.open(id);

    if (database.counter !== expected) throw fail('workspace_conflict');
    // Every failure a write can meet depends on the write alone, so checking
    // them all before applying any gives the host's all-or-nothing commit and
    // its first-failure text without copying the state.
    for (const write of writes) {
      if (!BUCKET_NAMES.has(write.bucket)) throw fail('unknown workspace bucket');
      if (!write.clear && write.key === null) throw fail('missing workspace key');
    }
    if (database.counter === MAX_COUNTER) throw fail('workspace counter overflow');
    for (const write of writes) {
      let entries = database.buckets.get(write.bucket);
      if (entries === undefined) database.buckets.set(write.bucket, (entries = new Map()));
      if (write.clear) entries.clear();
      else if (write.delete) entries.delete(write.key!);
      // The arguments crossed the transport as the host reads them: the value
      // is in its stored form already, so its plain JSON is the stored text.
      else entries.set(write.key!, JSON.stringify(write.value));
    }
    database.counter += 1n;
    return { counter: Number(database.counter) };
  }

  async delete(userId: string): Promise<null> {
    const args = await overTransport({ userId });
    const id = take('desktop_sqlite_delete', 'userId', takeString(args, 'desktop_sqlite_delete', 'userId'));
    checkDatabaseId(id);
    this.files.delete(id);
    return null;
  }

  /** Whether the database's file exists (tests look; the host has no such command). */
  exists(userId: string): boolean {
    return this.files.has(userId);
  }

  // Like the host: the namespace first, then the id's characters; the
  // database comes into being with its first read or commit.
  private open(id: string): Database {
    if (!id.startsWith(NAMESPACE)) throw fail('flat workspace namespace required');
    checkDatabaseId(id);
    let database = this.files.get(id);
    if (database === undefined) this.files.set(id, (database = { counter: 0n, buckets: new Map() }));
    return database;
  }
}

/**
 * A store backend on the in-memory database: the real adapter over the
 * stand-in for the host. Backends made on one database for one workspace id
 * share it, like windows sharing the workspace's file.
 */
export function createMemoryWorkspaceBackend(
  workspaceId: string,
  database: MemoryWorkspaceDatabase = new MemoryWorkspaceDatabase(),
): DesktopWorkspaceBackend {
  return new DesktopWorkspaceBackend(workspaceId, database);
}

function checkDatabaseId(id: string): void {
  if (id === '') throw fail('missing database id');
  if (!DATABASE_ID.test(id)) throw fail('database id contains unsupported characters');
}

const fail = (text: HostText): HostText => text;

// The transport sends JSON.stringify of the arguments and answers later; so
// undefined members vanish, toJSON applies and nothing is shared with the caller.
// As the host reads a command's arguments: a lone surrogate anywhere in them
// (names included) arrives as U+FFFD.
async function overTransport(args: Record<string, unknown>): Promise<Record<string, unknown>> {
  const text = compactJson(args);
  await Promise.resolve();
  return JSON.parse(text) as Record<string, unknown>;
}

// Argument decoding, with the router's texts: "invalid args `<key>` for
// command `<name>`: <detail>".

type Decoded<T> = { ok: true; value: T } | { ok: false; detail: string };

function take<T>(command: string, key: string, decoded: Decoded<T>): T {
  if (decoded.ok) return decoded.value;
  throw fail(`invalid args \`${key}\` for command \`${command}\`: ${decoded.detail}`);
}

const ok = <T>(value: T): Decoded<T> => ({ ok: true, value });
const bad = (detail: string): Decoded<never> => ({ ok: false, detail });

function present(args: Record<string, unknown>, command: string, key: string): Decoded<unknown> {
  if (!Object.hasOwn(args, key)) return bad(`command ${command} missing required key ${key}`);
  return ok(args[key]);
}

function takeString(args: Record<string, unknown>, command: string, key: string): Decoded<string> {
  const value = present(args, command, key);
  if (!value.ok) return value;
  return typeof value.value === 'string' ? ok(value.value) : bad(invalidType(value.value, 'a string'));
}

function takeStringList(args: Record<string, unknown>, command: string, key: string): Decoded<string[]> {
  const value = present(args, command, key);
  return value.ok ? stringList(value.value) : value;
}

function stringList(value: unknown): Decoded<string[]> {
  if (!Array.isArray(value)) return bad(invalidType(value, 'a sequence'));
  for (const element of value) if (typeof element !== 'string') return bad(invalidType(element, 'a string'));
  return ok(value as string[]);
}

function takeI64(args: Record<string, unknown>, command: string, key: string): Decoded<bigint> {
  const value = present(args, command, key);
  if (!value.ok) return value;
  const found = value.value;
  // The host's reader sees the JSON text: digits alone are an integer (signed,
  // or unsigned up to 2^64 - 1), anything else is a floating-point number.
  if (typeof found === 'number' && isIntegerText(found)) {
    const wide = BigInt(found);
    if (wide >= -(2n ** 63n) && wide <= MAX_COUNTER) return ok(wide);
    if (wide > 0n && wide < 2n ** 64n) return bad(`invalid value: ${describe(found)}, expected i64`);
  }
  return bad(invalidType(found, 'i64'));
}

const isIntegerText = (value: number) => /^-?[0-9]+$/.test(JSON.stringify(value));

function takeWrites(args: Record<string, unknown>, command: string, key: string): Decoded<DecodedWrite[]> {
  const value = present(args, command, key);
  if (!value.ok) return value;
  if (!Array.isArray(value.value)) return bad(invalidType(value.value, 'a sequence'));
  const writes: DecodedWrite[] = [];
  for (const element of value.value as unknown[]) {
    const write = Array.isArray(element)
      ? decodeArrayWrite(element)
      : typeof element === 'object' && element !== null
        ? decodeObjectWrite(element as Record<string, unknown>)
        : bad(invalidType(element, 'struct WorkspaceWrite'));
    if (!write.ok) return write;
    writes.push(write.value);
  }
  return ok(writes);
}

function decodeObjectWrite(object: Record<string, unknown>): Decoded<DecodedWrite> {
  if (!Object.hasOwn(object, 'bucket')) return bad('missing field `bucket`');
  const write: DecodedWrite = { bucket: '', key: null, value: null, clear: false, delete: false };
  const bucket = bucketOf(object.bucket);
  if (!bucket.ok) return bucket;
  write.bucket = bucket.value;
  if (Object.hasOwn(object, 'key')) {
    const key = keyOf(object.key);
    if (!key.ok) return key;
    write.key = key.value;
  }
  if (Object.hasOwn(object, 'value')) write.value = object.value;
  for (const flag of ['clear', 'delete'] as const) {
    if (!Object.hasOwn(object, flag)) continue;
    const taken = flagOf(object[flag]);
    if (!taken.ok) return taken;
    write[flag] = taken.value;
  }
  return ok(write);
}

// Positions are read in order, so a bad early position is reported before a
// wrong length is noticed, and a surplus only after the rest.
function decodeArrayWrite(array: unknown[]): Decoded<DecodedWrite> {
  const expectedLength = 'struct WorkspaceWrite with 5 elements';
  const count = array.length;
  const write: DecodedWrite = { bucket: '', key: null, value: null, clear: false, delete: false };
  if (count < 1) return bad(invalidLength(count, expectedLength));
  const bucket = bucketOf(array[0]);
  if (!bucket.ok) return bucket;
  write.bucket = bucket.value;
  if (count < 2) return bad(invalidLength(count, expectedLength));
  const key = keyOf(array[1]);
  if (!key.ok) return key;
  write.key = key.value;
  if (count < 3) return bad(invalidLength(count, expectedLength));
  write.value = array[2];
  if (count >= 4) {
    const clear = flagOf(array[3]);
    if (!clear.ok) return clear;
    write.clear = clear.value;
  }
  if (count >= 5) {
    const remove = flagOf(array[4]);
    if (!remove.ok) return remove;
    write.delete = remove.value;
  }
  if (count > 5) return bad(invalidLength(count, 'fewer elements in array'));
  return ok(write);
}

const bucketOf = (value: unknown): Decoded<string> => (typeof value === 'string' ? ok(value) : bad(invalidType(value, 'a string')));
const keyOf = (value: unknown): Decoded<string | null> =>
  value === null || typeof value === 'string' ? ok(value) : bad(invalidType(value, 'a string'));
const flagOf = (value: unknown): Decoded<boolean> => (typeof value === 'boolean' ? ok(value) : bad(invalidType(value, 'a boolean')));

const invalidType = (found: unknown, expected: string) => `invalid type: ${describe(found)}, expected ${expected}`;
const invalidLength = (count: number, expected: string) => `invalid length ${count}, expected ${expected}`;

// The router's words for a JSON value it found.
function describe(found: unknown): string {
  if (found === null) return 'null';
  if (typeof found === 'boolean') return `boolean \`${found}\``;
  if (typeof found === 'number') return isIntegerText(found) ? `integer \`${found}\`` : `floating point \`${found}\``;
  if (typeof found === 'string') return `string ${quoted(found)}`;
  return Array.isArray(found) ? 'sequence' : 'map';
}

function quoted(text: string): string {
  let out = '"';
  for (const char of text) {
    const code = char.codePointAt(0)!;
    if (char === '"') out += '\\"';
    else if (char === '\\') out += '\\\\';
    else if (char === '\n') out += '\\n';
    else if (char === '\r') out += '\\r';
    else if (char === '\t') out += '\\t';
    else if (code === 0) out += '\\0';
    else if (code < 0x20 || code === 0x7f) out += `\\u{${code.toString(16)}}`;
    else out += char;
  }
  return `${out}"`;
}
