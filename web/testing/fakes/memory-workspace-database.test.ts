import { describe, expect, it } from 'vitest';
import { compareUtf8 } from '../../lib/stored-json';
import { MemoryWorkspaceDatabase } from './memory-workspace-database';
import type { WorkspaceChange } from '../../store/backend/workspace-backend';
import { rejectionOf } from '../unit/rejection-of';

// What the contract suite cannot reach through the adapter (which always
// forms a valid "flat_v1_" id and sends well-typed arguments): the host's
// answers to the raw commands.

describe('MemoryWorkspaceDatabase ids', () => {
  it.each(['FLAT_V1_w1', 'Flat_v1_w1', 'flat_v1', 'flat-v1_w1', 'kest_flat_v1_w1', ''])(
    'refuses %j outside the workspace namespace and creates nothing',
    async (id) => {
      const database = new MemoryWorkspaceDatabase();
      expect(await rejectionOf(database.workspaceRead(id, ['meta']))).toBe('flat workspace namespace required');
      expect(await rejectionOf(database.workspaceCommit(id, { expectedCounter: 0, writes: [] }))).toBe('flat workspace namespace required');
      // Still a new database afterwards: nothing was committed under any id.
      expect(await database.workspaceRead('flat_v1_w1', [])).toEqual({ buckets: {}, counter: 0 });
    },
  );

  it('judges the characters after the namespace like any database id', async () => {
    const database = new MemoryWorkspaceDatabase();
    expect(await database.workspaceRead('flat_v1_', ['meta'])).toEqual({ buckets: { meta: [] }, counter: 0 });
    expect(await rejectionOf(database.workspaceRead('flat_v1_a.b', ['meta']))).toBe('database id contains unsupported characters');
    expect(await rejectionOf(database.delete(''))).toBe('missing database id');
    expect(await rejectionOf(database.delete('a/b'))).toBe('database id contains unsupported characters');
  });

  it('keeps every id apart, in case too, and deletes one whether or not it exists', async () => {
    const database = new MemoryWorkspaceDatabase();
    await database.workspaceCommit('flat_v1_a', { expectedCounter: 0, writes: [{ bucket: 'jobs', key: 'k', value: 1 }] });
    expect(await database.workspaceRead('flat_v1_A', ['jobs'])).toEqual({ buckets: { jobs: [] }, counter: 0 });
    expect(await database.delete('flat_v1_never')).toBeNull();
    expect(await database.delete('flat_v1_A')).toBeNull();
    expect(await database.workspaceRead('flat_v1_a', ['jobs'])).toEqual({ buckets: { jobs: [{ key: 'k', value: 1 }] }, counter: 1 });
  });
});

describe('MemoryWorkspaceDatabase arguments', () => {
  const database = new MemoryWorkspaceDatabase();
  const read = (args: unknown[]) => (database.workspaceRead as (...rest: unknown[]) => Promise<unknown>)(...args);
  const commit = (userId: unknown, change: unknown) => database.workspaceCommit(userId as string, change as WorkspaceChange);

  it.each<[string, unknown[], string]>([
    [
      'userId missing',
      [undefined, ['meta']],
      'invalid args `userId` for command `desktop_workspace_read`: command desktop_workspace_read missing required key userId',
    ],
    ['userId a number', [3, ['meta']], 'invalid args `userId` for command `desktop_workspace_read`: invalid type: integer `3`, expected a string'],
    [
      'buckets a text',
      ['flat_v1_w', 'meta'],
      'invalid args `buckets` for command `desktop_workspace_read`: invalid type: string "meta", expected a sequence',
    ],
    [
      'a bucket a number',
      ['flat_v1_w', ['meta', 1]],
      'invalid args `buckets` for command `desktop_workspace_read`: invalid type: integer `1`, expected a string',
    ],
    ['keys a map', ['flat_v1_w', ['meta'], {}], 'invalid args `keys` for command `desktop_workspace_read`: invalid type: map, expected a sequence'],
    [
      'a key null',
      ['flat_v1_w', ['meta'], [null]],
      'invalid args `keys` for command `desktop_workspace_read`: invalid type: null, expected a string',
    ],
  ])('refuses a read with %s', async (_case, args, text) => {
    expect(await rejectionOf(read(args))).toBe(text);
  });

  it.each<[string, unknown, string]>([
    [
      'no expected counter',
      { writes: [] },
      'invalid args `expectedCounter` for command `desktop_workspace_commit`: command desktop_workspace_commit missing required key expectedCounter',
    ],
    [
      'a fractional counter',
      { expectedCounter: 1.5, writes: [] },
      'invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: floating point `1.5`, expected i64',
    ],
    [
      'a counter as text',
      { expectedCounter: '0', writes: [] },
      'invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: string "0", expected i64',
    ],
    [
      'a counter past 64 bits (sent as JSON.stringify writes it)',
      { expectedCounter: 2 ** 63, writes: [] },
      'invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid value: integer `9223372036854776000`, expected i64',
    ],
    [
      'writes as a map',
      { expectedCounter: 0, writes: {} },
      'invalid args `writes` for command `desktop_workspace_commit`: invalid type: map, expected a sequence',
    ],
    [
      'no writes',
      { expectedCounter: 0 },
      'invalid args `writes` for command `desktop_workspace_commit`: command desktop_workspace_commit missing required key writes',
    ],
    [
      'a write as undefined, sent as null',
      { expectedCounter: 0, writes: [undefined] },
      'invalid args `writes` for command `desktop_workspace_commit`: invalid type: null, expected struct WorkspaceWrite',
    ],
    [
      'an empty array write',
      { expectedCounter: 0, writes: [[]] },
      'invalid args `writes` for command `desktop_workspace_commit`: invalid length 0, expected struct WorkspaceWrite with 5 elements',
    ],
    [
      'a bad position before a short length',
      { expectedCounter: 0, writes: [[1]] },
      'invalid args `writes` for command `desktop_workspace_commit`: invalid type: integer `1`, expected a string',
    ],
    [
      'a control character in a text',
      { expectedCounter: 0, writes: [{ bucket: 'jobs', key: 'k', clear: 'a\u0001"\n' }] },
      'invalid args `writes` for command `desktop_workspace_commit`: invalid type: string "a\\u{1}\\"\\n", expected a boolean',
    ],
  ])('refuses a commit with %s', async (_case, change, text) => {
    expect(await rejectionOf(commit('flat_v1_w', change))).toBe(text);
    expect((await database.workspaceRead('flat_v1_w', [])).counter).toBe(0);
  });

  it('takes a null key list as whole buckets', async () => {
    await commit('flat_v1_keys', {
      expectedCounter: 0,
      writes: [
        { bucket: 'jobs', key: 'b', value: 1 },
        { bucket: 'jobs', key: 'a', value: 2 },
      ],
    });
    expect(await database.workspaceRead('flat_v1_keys', ['jobs'], null)).toEqual({
      buckets: {
        jobs: [
          { key: 'a', value: 2 },
          { key: 'b', value: 1 },
        ],
      },
      counter: 1,
    });
  });
});

describe('MemoryWorkspaceDatabase values', () => {
  it('shares nothing with the caller, as over the transport', async () => {
    const database = new MemoryWorkspaceDatabase();
    const value = { list: [1], when: new Date(Date.UTC(2026, 0, 1)) };
    await database.workspaceCommit('flat_v1_w', { expectedCounter: 0, writes: [{ bucket: 'records', key: 'r', value }] });
    value.list.push(2);
    const first = await database.workspaceRead('flat_v1_w', ['records']);
    expect(first.buckets.records![0]!.value).toEqual({ list: [1], when: '2026-01-01T00:00:00.000Z' });
    (first.buckets.records![0]!.value as { list: number[] }).list.push(3);
    expect((await database.workspaceRead('flat_v1_w', ['records'])).buckets.records![0]!.value).toEqual({
      list: [1],
      when: '2026-01-01T00:00:00.000Z',
    });
  });

  it('answers asynchronously, never within the call', async () => {
    const database = new MemoryWorkspaceDatabase();
    let settled = false;
    const pending = database.workspaceRead('flat_v1_w', []).then(() => (settled = true));
    expect(settled).toBe(false);
    await pending;
    expect(settled).toBe(true);
  });
});

describe('compareUtf8', () => {
  it('orders as the bytes of UTF-8 do', () => {
    const texts = ['\u{10FFFF}', '\u{1F600}', '\uFFFF', '\uE000', '\uD7FF', 'é', 'z', 'a', 'A', '', 'ab', 'a\u0000'];
    const utf8 = new TextEncoder();
    const byBytes = [...texts].sort((x, y) => Buffer.compare(utf8.encode(x), utf8.encode(y)));
    expect([...texts].sort(compareUtf8)).toEqual(byBytes);
    expect(byBytes.slice(-4)).toEqual(['\uE000', '\uFFFF', '\u{1F600}', '\u{10FFFF}']);
  });
});
