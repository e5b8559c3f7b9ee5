// One suite for every workspace backend: the in-memory database under vitest,
// the host's native database in the running app. Cases are plain async
// functions that throw on failure, with no test-runner globals, so page script
// can run them as they are: runNativeWorkspaceBackendContract() resolves with
// [{name, passed, error?}] and never throws. Each case works in a workspace of
// its own (a fresh random id) and destroys it at the end.

import { randomUuid } from '../../lib/random-uuid';
import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import type { WorkspaceBackend, WorkspaceChange, WorkspaceReadResult, WorkspaceWrite } from '../../store/backend/workspace-backend';
import { clearWrite, deleteWrite, putWrite } from '../../store/backend/workspace-backend';
import { WorkspaceConflict } from '../../store/backend/workspace-conflict';

export type WorkspaceBackendFactory = (workspaceId: string) => WorkspaceBackend | Promise<WorkspaceBackend>;

export interface ContractCase {
  readonly name: string;
  run(open: WorkspaceBackendFactory): Promise<void>;
}

export interface ContractResult {
  name: string;
  passed: boolean;
  error?: string;
}

class ContractFailure extends Error {
  override name = 'ContractFailure';
}

// Member order is part of what is checked, so values are compared by their
// JSON text as written, not by a key-sorted form.
function expectEqual(actual: unknown, expected: unknown, what: string): void {
  const got = JSON.stringify(actual);
  const want = JSON.stringify(expected);
  if (got !== want) throw new ContractFailure(`${what}: expected ${want}, got ${got}`);
}

function expectTrue(condition: boolean, what: string): void {
  if (!condition) throw new ContractFailure(what);
}

async function rejectionOf(promise: Promise<unknown>, what: string): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new ContractFailure(`${what}: expected a failure, it succeeded`);
}

/** The host's failures reach the store's caller as the host's own plain text. */
async function expectHostText(promise: Promise<unknown>, text: string, what: string): Promise<void> {
  const error = await rejectionOf(promise, what);
  if (error !== text) throw new ContractFailure(`${what}: expected the text ${JSON.stringify(text)}, got ${describeError(error)}`);
}

async function expectConflict(promise: Promise<unknown>, what: string): Promise<void> {
  const error = await rejectionOf(promise, what);
  if (!(error instanceof WorkspaceConflict)) throw new ContractFailure(`${what}: expected WorkspaceConflict, got ${describeError(error)}`);
  expectEqual([error.name, error.message], ['WorkspaceConflict', 'Workspace changed during transaction'], what);
}

function describeError(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return JSON.stringify(error) ?? String(error);
}

async function withWorkspace(open: WorkspaceBackendFactory, body: (backend: WorkspaceBackend, id: string) => Promise<void>) {
  const id = `contract-${randomUuid()}`;
  const backend = await open(id);
  try {
    await body(backend, id);
  } finally {
    // Leave nothing behind; the case's own failure is the one to report.
    await backend.destroy().catch(() => undefined);
    await backend.close().catch(() => undefined);
  }
}

const entries = (read: WorkspaceReadResult, bucket: string) => read.buckets[bucket] ?? [];
const keysOf = (read: WorkspaceReadResult, bucket: string) => entries(read, bucket).map((entry) => entry.key);

async function commitAt(backend: WorkspaceBackend, writes: readonly WorkspaceWrite[]): Promise<number> {
  const { counter } = await backend.read([]);
  return (await backend.commit({ expectedCounter: counter, writes })).counter;
}

// Writes the typed interface cannot express, as the host may still receive them.
const untyped = (writes: unknown[]): WorkspaceChange['writes'] => writes as WorkspaceWrite[];
const WRITES_ERROR = 'invalid args `writes` for command `desktop_workspace_commit`: ';

const cases: ContractCase[] = [
  {
    name: 'a new database reads empty at counter 0',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        expectEqual(await backend.read(['meta']), { buckets: { meta: [] }, counter: 0 }, 'read of meta');
        expectEqual(await backend.read([]), { buckets: {}, counter: 0 }, 'read of no buckets');
        expectEqual(await backend.read(['records', 'jobs']), { buckets: { jobs: [], records: [] }, counter: 0 }, 'bucket names in byte order');
      }),
  },
  {
    name: 'every successful commit raises the counter by exactly one, an empty one too',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        expectEqual(await backend.commit({ expectedCounter: 0, writes: [] }), { counter: 1 }, 'empty commit');
        expectEqual(await backend.commit({ expectedCounter: 1, writes: [putWrite('records', 'a', 1)] }), { counter: 2 }, 'put');
        expectEqual(await backend.commit({ expectedCounter: 2, writes: [deleteWrite('records', 'nothing')] }), { counter: 3 }, 'delete of nothing');
        expectEqual((await backend.read(['records'])).counter, 3, 'counter read back');
      }),
  },
  {
    name: 'a stale counter is refused before the writes are looked at',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await backend.commit({ expectedCounter: 0, writes: [putWrite('records', 'kept', 'first')] });
        await expectConflict(
          backend.commit({ expectedCounter: 0, writes: untyped([{ bucket: 'nope', key: 'x', value: 1 }, putWrite('records', 'kept', 'stale')]) }),
          'stale commit with an unknown bucket',
        );
        await expectConflict(backend.commit({ expectedCounter: 2, writes: [] }), 'commit ahead of the counter');
        expectEqual(await backend.read(['records']), { buckets: { records: [{ key: 'kept', value: 'first' }] }, counter: 1 }, 'state after');
      }),
  },
  {
    name: 'of two commits with one expected counter the first wins',
    run: (open) =>
      withWorkspace(open, async (first, id) => {
        const second = await open(id);
        const both = await Promise.allSettled([
          first.commit({ expectedCounter: 0, writes: [putWrite('jobs', 'k', 'first')] }),
          second.commit({ expectedCounter: 0, writes: [putWrite('jobs', 'k', 'second')] }),
        ]);
        expectEqual(both[0], { status: 'fulfilled', value: { counter: 1 } }, 'first commit');
        expectTrue(both[1]?.status === 'rejected' && both[1].reason instanceof WorkspaceConflict, 'second commit is a conflict');
        expectEqual(await second.read(['jobs']), { buckets: { jobs: [{ key: 'k', value: 'first' }] }, counter: 1 }, 'state after');
      }),
  },
  {
    name: 'a failing write leaves nothing of its commit',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await expectHostText(
          backend.commit({ expectedCounter: 0, writes: untyped([putWrite('records', 'a', 1), { bucket: 'Records', key: 'b', value: 2 }]) }),
          'unknown workspace bucket',
          'write to an unknown bucket',
        );
        await expectHostText(
          backend.commit({ expectedCounter: 0, writes: untyped([putWrite('records', 'a', 1), { bucket: 'records', delete: true }]) }),
          'missing workspace key',
          'delete without a key',
        );
        await expectHostText(
          backend.commit({ expectedCounter: 0, writes: untyped([{ bucket: 'records', value: 1 }]) }),
          'missing workspace key',
          'put without a key',
        );
        expectEqual(await backend.read(['records']), { buckets: { records: [] }, counter: 0 }, 'state after');
      }),
  },
  {
    name: 'reads refuse names outside the workspace buckets and answer a repeated one once',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        for (const name of ['Meta', 'meta ', 'entries', '']) {
          await expectHostText(backend.read(untyped(['meta', name]) as never), 'unknown workspace bucket', `bucket ${JSON.stringify(name)}`);
        }
        await expectHostText(backend.readKeys('Records' as never, []), 'unknown workspace bucket', 'readKeys of an unknown bucket');
        await backend.commit({ expectedCounter: 0, writes: [putWrite('meta', 'm', true)] });
        expectEqual(await backend.read(['meta', 'meta']), { buckets: { meta: [{ key: 'm', value: true }] }, counter: 1 }, 'meta twice');
      }),
  },
  {
    name: 'every workspace bucket is accepted and kept apart',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        const names = [
          'meta',
          'jobs',
          'outbox',
          'replay',
          'drafts',
          'records',
          'staging',
          'outcomes',
          'rejected',
          'revisions',
          'references',
        ] as const;
        await backend.commit({ expectedCounter: 0, writes: names.map((name) => putWrite(name, 'same', name)) });
        const read = await backend.read(names);
        expectEqual(Object.keys(read.buckets), [...names].sort(), 'bucket names');
        for (const name of names) expectEqual(entries(read, name), [{ key: 'same', value: name }], `bucket ${name}`);
      }),
  },
  {
    name: 'a whole bucket comes in byte order of its keys',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        // Byte order of UTF-8: upper case before lower, a prefix before its
        // extensions, U+FFFF before a character outside the first plane.
        const keys = ['b', 'a', '\u{1F600}', 'ab', 'B', '', '\uFFFF', 'é', 'a b', 'Z'];
        await backend.commit({ expectedCounter: 0, writes: keys.map((key, index) => putWrite('records', key, index)) });
        expectEqual(
          keysOf(await backend.read(['records']), 'records'),
          ['', 'B', 'Z', 'a', 'a b', 'ab', 'b', 'é', '\uFFFF', '\u{1F600}'],
          'key order',
        );
      }),
  },
  {
    name: 'chosen keys come in the order asked, missing ones left out, repeats repeated',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await backend.commit({
          expectedCounter: 0,
          writes: [putWrite('outbox', 'k1', 1), putWrite('outbox', 'k2', 2), putWrite('records', 'k1', 'other')],
        });
        expectEqual(
          await backend.readKeys('outbox', ['k2', 'missing', 'k1', 'k2']),
          {
            buckets: {
              outbox: [
                { key: 'k2', value: 2 },
                { key: 'k1', value: 1 },
                { key: 'k2', value: 2 },
              ],
            },
            counter: 1,
          },
          'chosen keys',
        );
        expectEqual(await backend.readKeys('outbox', []), { buckets: { outbox: [] }, counter: 1 }, 'no keys');
      }),
  },
  {
    name: 'writes apply in list order, each seeing the ones before',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await commitAt(backend, [putWrite('staging', 'old', 0), putWrite('records', 'untouched', 0)]);
        await commitAt(backend, [
          putWrite('staging', 'gone', 1),
          clearWrite('staging'),
          putWrite('staging', 'after-clear', 2),
          putWrite('staging', 'twice', 'first'),
          putWrite('staging', 'twice', 'second'),
          putWrite('staging', 'deleted', 3),
          deleteWrite('staging', 'deleted'),
        ]);
        const read = await backend.read(['staging', 'records']);
        expectEqual(
          entries(read, 'staging'),
          [
            { key: 'after-clear', value: 2 },
            { key: 'twice', value: 'second' },
          ],
          'staging',
        );
        expectEqual(entries(read, 'records'), [{ key: 'untouched', value: 0 }], 'other buckets');
        await commitAt(backend, [putWrite('staging', 'x', 1), clearWrite('staging')]);
        expectEqual(entries(await backend.read(['staging']), 'staging'), [], 'a clear after a put');
      }),
  },
  {
    name: 'a clear needs no key, and a write both clearing and deleting clears',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await commitAt(backend, [putWrite('jobs', 'a', 1), putWrite('jobs', 'b', 2)]);
        await commitAt(backend, untyped([{ bucket: 'jobs', key: null, clear: true }]));
        expectEqual(entries(await backend.read(['jobs']), 'jobs'), [], 'after a clear with a null key');
        await commitAt(backend, [putWrite('jobs', 'a', 1), putWrite('jobs', 'b', 2)]);
        await commitAt(backend, untyped([{ bucket: 'jobs', key: 'a', clear: true, delete: true }]));
        expectEqual(entries(await backend.read(['jobs']), 'jobs'), [], 'after clear and delete');
      }),
  },
  {
    name: 'values round-trip as JSON, object members in byte order',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        const values: [string, unknown, unknown][] = [
          ['null', null, null],
          ['string', 'text', 'text'],
          ['quoted string', '"quoted" \\ é 😀\n\t\u0001', '"quoted" \\ é 😀\n\t\u0001'],
          ['empty string', '', ''],
          ['integer', -42, -42],
          ['largest safe integer', Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER],
          ['fraction', 0.1 + 0.2, 0.1 + 0.2],
          ['tiny', 1.5e-7, 1.5e-7],
          ['booleans', [true, false], [true, false]],
          ['nested', { list: [1, [2, { deep: 'x' }]], empty: {}, none: [] }, { empty: {}, list: [1, [2, { deep: 'x' }]], none: [] }],
          [
            'descending members',
            { zeta: 1, Alpha: 2, alpha: { y: 1, x: 2 }, '\u{1F600}': 3, '\uFFFF': 4 },
            { Alpha: 2, alpha: { x: 2, y: 1 }, zeta: 1, '\uFFFF': 4, '\u{1F600}': 3 },
          ],
          ['undefined member', { kept: 1, dropped: undefined }, { kept: 1 }],
        ];
        await commitAt(
          backend,
          values.map(([key, value]) => putWrite('records', key, value)),
        );
        const read = new Map(entries(await backend.read(['records']), 'records').map((entry) => [entry.key, entry.value]));
        for (const [key, , expected] of values) {
          expectTrue(read.has(key), `value ${key} is stored`);
          expectEqual(read.get(key), expected, `value ${key}`);
        }
      }),
  },
  {
    name: 'a put without a value stores null',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await commitAt(
          backend,
          untyped([
            { bucket: 'replay', key: 'absent' },
            { bucket: 'replay', key: 'undefined', value: undefined },
          ]),
        );
        expectEqual(
          entries(await backend.read(['replay']), 'replay'),
          [
            { key: 'absent', value: null },
            { key: 'undefined', value: null },
          ],
          'stored values',
        );
      }),
  },
  {
    name: 'writes that cannot be decoded are refused with the router texts and change nothing',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        const refusals: [string, unknown, string][] = [
          ['clear null', { bucket: 'jobs', key: 'a', clear: null }, 'invalid type: null, expected a boolean'],
          ['delete as text', { bucket: 'jobs', key: 'a', delete: 'yes' }, 'invalid type: string "yes", expected a boolean'],
          ['no bucket', { key: 'a', value: 1 }, 'missing field `bucket`'],
          ['bucket not a text', { bucket: 7, key: 'a' }, 'invalid type: integer `7`, expected a string'],
          ['key not a text', { bucket: 'jobs', key: 1.5 }, 'invalid type: floating point `1.5`, expected a string'],
          ['element a number', 5, 'invalid type: integer `5`, expected struct WorkspaceWrite'],
          ['element a text', 'jobs', 'invalid type: string "jobs", expected struct WorkspaceWrite'],
          ['array of two', ['jobs', 'a'], 'invalid length 2, expected struct WorkspaceWrite with 5 elements'],
          ['array of six', ['jobs', 'a', 1, false, false, 0], 'invalid length 6, expected fewer elements in array'],
        ];
        for (const [what, write, detail] of refusals) {
          await expectHostText(
            backend.commit({ expectedCounter: 0, writes: untyped([putWrite('jobs', 'before', 1), write]) }),
            WRITES_ERROR + detail,
            what,
          );
        }
        expectEqual(await backend.read(['jobs']), { buckets: { jobs: [] }, counter: 0 }, 'state after');
      }),
  },
  {
    name: 'the array form of a write: bucket, key, value, then clear and delete',
    run: (open) =>
      withWorkspace(open, async (backend) => {
        await commitAt(
          backend,
          untyped([
            ['jobs', 'a', { n: 1 }],
            ['jobs', 'b', 2, false],
            ['jobs', 'c', 3, false, false],
          ]),
        );
        await commitAt(backend, untyped([['jobs', 'b', null, false, true]]));
        expectEqual(
          entries(await backend.read(['jobs']), 'jobs'),
          [
            { key: 'a', value: { n: 1 } },
            { key: 'c', value: 3 },
          ],
          'after puts and a delete',
        );
        await commitAt(backend, untyped([['jobs', null, null, true]]));
        expectEqual(entries(await backend.read(['jobs']), 'jobs'), [], 'after a clear');
      }),
  },
  {
    name: 'another backend on the same workspace sees every commit at once',
    run: (open) =>
      withWorkspace(open, async (first, id) => {
        const second = await open(id);
        await first.commit({ expectedCounter: 0, writes: [putWrite('outcomes', 'op', { applied: true })] });
        expectEqual(
          await second.read(['outcomes']),
          { buckets: { outcomes: [{ key: 'op', value: { applied: true } }] }, counter: 1 },
          'read by the other',
        );
        await expectConflict(second.commit({ expectedCounter: 0, writes: [] }), 'the other committing at the old counter');
        expectEqual(await second.commit({ expectedCounter: 1, writes: [] }), { counter: 2 }, 'the other at the new counter');
        expectEqual((await first.readKeys('outcomes', ['op'])).counter, 2, 'counter seen by the first');
      }),
  },
  {
    name: 'destroy removes the database; the next read starts a new one',
    run: (open) =>
      withWorkspace(open, async (backend, id) => {
        await commitAt(backend, [putWrite('records', 'a', 1)]);
        await commitAt(backend, [putWrite('meta', 'workspace', { format: 'flat-v1' })]);
        await backend.destroy();
        const fresh = await open(id);
        expectEqual(await fresh.read(['records', 'meta']), { buckets: { meta: [], records: [] }, counter: 0 }, 'after destroy');
        await fresh.close();
      }),
  },
  {
    name: 'two stores committing at once retry their conflicts and both keep all their writes',
    run: (open) =>
      withWorkspace(open, async (backend, id) => {
        const stores = [new FlatWorkspaceStore(backend), new FlatWorkspaceStore(await open(id))] as const;
        await stores[0].initialize();
        const perStore = 8;
        let computes = 0;
        await Promise.all(
          stores.map(async (store, which) => {
            for (let i = 0; i < perStore; i++) {
              await store.change(['records'], () => {
                computes += 1;
                return [putWrite('records', `store${which}/${i}`, { which, i })];
              });
            }
          }),
        );
        const read = await stores[1].database.read(['records']);
        const expected = [0, 1].flatMap((which) => Array.from({ length: perStore }, (_, i) => `store${which}/${i}`)).sort();
        expectEqual(keysOf(read, 'records'), expected, 'records of both stores');
        expectEqual(read.counter, 1 + 2 * perStore, 'counter = the number of commits');
        expectTrue(computes > 2 * perStore, `conflicts were retried (${computes} computes for ${2 * perStore} changes)`);
        const meta = await stores[0].readMetadata();
        expectEqual(meta.projectionCounter, read.counter, 'projection counter of the last commit');
      }),
  },
];

export const WORKSPACE_BACKEND_CONTRACT: readonly ContractCase[] = cases;

/** Runs every case, one after another, and reports each; never throws. */
export async function runWorkspaceBackendContract(open: WorkspaceBackendFactory): Promise<ContractResult[]> {
  const results: ContractResult[] = [];
  for (const contractCase of WORKSPACE_BACKEND_CONTRACT) {
    try {
      await contractCase.run(open);
      results.push({ name: contractCase.name, passed: true });
    } catch (error) {
      results.push({ name: contractCase.name, passed: false, error: describeError(error) });
    }
  }
  return results;
}

/** The suite against the host's workspace database, through the page's bridge. */
export function runNativeWorkspaceBackendContract(): Promise<ContractResult[]> {
  return runWorkspaceBackendContract(createDesktopWorkspaceBackend);
}
