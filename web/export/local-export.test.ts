import { afterEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceRow } from '../engine/record-key';
import { EXPORT_NOT_PREPARED } from './export-result';
import { buildLocalExport, type RowSource } from './local-export';
import { schema_descriptor } from './schema-descriptor';

/** A row source over fixed rows by table. */
const sourceOf = (rows: Record<string, WorkspaceRow[]>): RowSource => ({ loadRows: async (table) => rows[table] ?? [] });

async function exported(rows: Record<string, WorkspaceRow[]>, workspaceId = 'w1') {
  const result = await buildLocalExport(sourceOf(rows), workspaceId);
  if (!result.ok) throw new Error(result.error);
  const text = await result.blob.text();
  return { result, text, document: JSON.parse(text) as { data: Record<string, WorkspaceRow[]> } & Record<string, unknown> };
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
});

describe('buildLocalExport', () => {
  it('writes the version-2 document, every table present, indented by two spaces', async () => {
    const { result, text, document } = await exported({ tags: [{ id: 't1', name: 'home' }] }, 'ws-9');
    expect(result.ok && result.blob.type).toBe('application/json');
    expect(Object.keys(document)).toEqual(['format', 'version', 'schema', 'exported_at', 'scope', 'note', 'data']);
    expect(document).toMatchObject({ format: 'halvane-export', version: 2, scope: 'local' });
    expect(document.schema).toEqual(schema_descriptor(null));
    expect(document.note).toBe(
      'Built from the data on this device for workspace ws-9. Account details, purchases and archived goals live on the server and are not included.',
    );
    expect(Object.keys(document.data)).toEqual(schema_descriptor().tables);
    expect(document.data.actions).toEqual([]);
    expect(text).toBe(JSON.stringify(document, null, 2));
  });

  // Each case: a table, its rows as the source gives them, and the rows as exported (in order, keys in order).
  const rowCases: [string, string, WorkspaceRow[], WorkspaceRow[]][] = [
    [
      'a join row puts its identity pair first, whatever order it came in',
      'action_tags',
      [{ weight: 2, tag_id: 'g', created_at: 'c', action_id: 'a' }],
      [{ action_id: 'a', tag_id: 'g', created_at: 'c', weight: 2 }],
    ],
    [
      'a row without an id sorts first and keeps its other keys sorted',
      'actions',
      [
        { id: 'b', title: 'B' },
        { title: 'no id', done: false },
        { id: 'a', title: 'A' },
      ],
      [
        { done: false, title: 'no id' },
        { id: 'a', title: 'A' },
        { id: 'b', title: 'B' },
      ],
    ],
    ['numeric ids sort as their text, so 10 comes before 9', 'goals', [{ id: 9 }, { id: 10 }, { id: null }], [{ id: null }, { id: 10 }, { id: 9 }]],
    [
      'equal keys keep the order the source gave them',
      'tags',
      [{ id: 'x', n: 1 }, { id: 'a' }, { id: 'x', n: 2 }, { id: 'x', n: 3 }],
      [{ id: 'a' }, { id: 'x', n: 1 }, { id: 'x', n: 2 }, { id: 'x', n: 3 }],
    ],
    [
      'fields sort by code units: capitals, then "_", then small letters',
      'people',
      [{ alpha: 1, _x: 2, Zeta: 3, id: 'p' }],
      [{ id: 'p', Zeta: 3, _x: 2, alpha: 1 }],
    ],
    [
      'the account and sync fields are dropped when set, and nothing else changes',
      'actions',
      [{ id: 'a', user_id: 'u', client_updated_at: 'c', deleted_at: 'd', deleted_client_at: 'e', note: { nested: [1, null] } }],
      [{ id: 'a', note: { nested: [1, null] } }],
    ],
    [
      'a join row missing half its pair sorts by an empty part',
      'goal_categories',
      [{ goal_id: 'g', category_id: 'c' }, { category_id: 'c' }, { goal_id: 'g' }],
      [{ category_id: 'c' }, { goal_id: 'g' }, { goal_id: 'g', category_id: 'c' }],
    ],
  ];

  it.each(rowCases)('%s', async (_name, table, rows, expected) => {
    const { document } = await exported({ [table]: rows });
    expect(document.data[table]).toEqual(expected);
    // toEqual ignores key order; the text does not.
    expect(document.data[table]!.map((row) => Object.keys(row))).toEqual(expected.map((row) => Object.keys(row)));
  });

  it('names the file by the local date and stamps the same moment in UTC', async () => {
    vi.stubEnv('TZ', 'Europe/Berlin');
    vi.useFakeTimers({ toFake: ['Date'] });
    // 00:30 in Berlin (UTC+1 in December) is still the previous day in UTC.
    vi.setSystemTime(new Date('2026-12-13T23:30:00.000Z'));
    const { result, document } = await exported({});
    expect(result.ok && result.filename).toBe('halvane-export-2026-12-14.json');
    expect(document.exported_at).toBe('2026-12-13T23:30:00.000Z');
  });

  it('asks for one table at a time, in the sorted order', async () => {
    let pending = 0;
    let most = 0;
    const asked: string[] = [];
    const source: RowSource = {
      async loadRows(table) {
        asked.push(table);
        most = Math.max(most, ++pending);
        await new Promise((resolve) => setTimeout(resolve, 1));
        pending--;
        return [];
      },
    };
    expect((await buildLocalExport(source, 'w1')).ok).toBe(true);
    expect(most).toBe(1);
    expect(asked).toEqual(schema_descriptor().tables);
  });

  it.each([
    ['a rejecting loadRows', { loadRows: () => Promise.reject(new Error('database is locked')) }],
    [
      'a loadRows that throws',
      {
        loadRows: () => {
          throw 'workspace_conflict';
        },
      },
    ],
    ['a source that answers no list', { loadRows: async () => null as unknown as WorkspaceRow[] }],
    ['rows that cannot be written as JSON', { loadRows: async () => [{ id: 'a', size: 1n as unknown }] }],
  ])('answers the sentence instead of throwing for %s', async (_name, source) => {
    await expect(buildLocalExport(source as RowSource, 'w1')).resolves.toEqual({ ok: false, error: EXPORT_NOT_PREPARED });
  });
});
