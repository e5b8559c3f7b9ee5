import { describe, expect, it, vi } from 'vitest';
import { WorkspaceError } from '../../engine/workspace-error';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { SYNC_CUTOVER_ID } from '../network-lease';
import {
  finishRejectionReport,
  KNOWN_REJECTION_REASONS,
  type RejectionJob,
  rejectionJobWrite,
  rejectionReports,
  type ReportScope,
  writeRejectionReport,
} from './rejection-reports';
import { putWrite, type WorkspaceBackend } from '../backend/workspace-backend';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const UUID = 'c0ffee00-1234-4abc-9def-0123456789ab';
const HASH = '0123456789abcdef'.repeat(4);
const META = { cutoverId: 'cut-7', binding: BINDING };

describe('writeRejectionReport', () => {
  it('carries protocol, cutover and incarnation, then the checked fields, in this order', () => {
    const report = writeRejectionReport(META, UUID, 'update_action', 'revision_conflict', HASH);
    expect(report).toEqual({
      protocol: 4,
      cutoverId: 'cut-7',
      incarnation: 'inc-1',
      operation_id: UUID,
      action: 'update_action',
      reason: 'revision_conflict',
      request_hash: HASH,
    });
    expect(Object.keys(report)).toEqual(['protocol', 'cutoverId', 'incarnation', 'operation_id', 'action', 'reason', 'request_hash']);
  });

  it('falls back to the cutover constant and an empty incarnation', () => {
    expect(writeRejectionReport({ cutoverId: null, binding: null }, UUID, 'update_action', 'deleted', HASH)).toMatchObject({
      cutoverId: SYNC_CUTOVER_ID,
      incarnation: '',
    });
  });

  it.each([
    ['a version-1 UUID', 'c0ffee00-1234-1abc-8def-0123456789ab'],
    ['a version-5 UUID in capitals', 'C0FFEE00-1234-5ABC-BDEF-0123456789AB'],
  ])('keeps %s as the operation id', (_case, id) => {
    expect(writeRejectionReport(META, id, 'x', 'y', null).operation_id).toBe(id);
  });

  it.each([
    ['a text that is no UUID', 'op-1'],
    ['version digit 6', 'c0ffee00-1234-6abc-9def-0123456789ab'],
    ['version digit 0', 'c0ffee00-1234-0abc-9def-0123456789ab'],
    ['variant digit c', 'c0ffee00-1234-4abc-cdef-0123456789ab'],
    ['braces', `{${UUID}}`],
    ['a missing group', 'c0ffee00-4abc-9def-0123456789ab'],
    ['a number', 42],
  ])('replaces an operation id with %s by a fresh UUID', (_case, id) => {
    const first = writeRejectionReport(META, id, 'x', 'y', null).operation_id;
    expect(first).toMatch(V4);
    expect(first).not.toBe(id);
    expect(writeRejectionReport(META, id, 'x', 'y', null).operation_id).not.toBe(first);
  });

  it.each([
    ['a known action', 'add_assignee_to_action', 'add_assignee_to_action'],
    ['an engine operation name', 'updateAction', 'unknown'],
    ['an action this build does not know', 'drop_table', 'unknown'],
    ['no action', undefined, 'unknown'],
  ])('reports %s as %s', (_case, action, reported) => {
    expect(writeRejectionReport(META, UUID, action, 'deleted', null).action).toBe(reported);
  });

  it('reports every known reason as it is and any other as "other"', () => {
    expect(KNOWN_REJECTION_REASONS.size).toBe(57);
    for (const reason of KNOWN_REJECTION_REASONS) expect(writeRejectionReport(META, UUID, 'x', reason, null).reason).toBe(reason);
    for (const reason of ['workspace_conflict', 'Action Rejected', 'stale_worker', '', 7, 'error: secret text from a server']) {
      expect(writeRejectionReport(META, UUID, 'x', reason, null).reason).toBe('other');
    }
  });

  it.each([
    ['upper-case digits', HASH.toUpperCase()],
    ['63 digits', HASH.slice(1)],
    ['65 digits', `${HASH}0`],
    ['a prefix', `sha256:${HASH}`],
    ['no hash', undefined],
  ])('leaves out a request hash with %s', (_case, hash) => {
    expect(writeRejectionReport(META, UUID, 'x', 'y', hash)).not.toHaveProperty('request_hash');
  });
});

describe('rejectionJobWrite', () => {
  it('keys the job by the operation id as given, whatever the diagnostic carries', () => {
    const read = {
      counter: 3,
      buckets: {
        meta: [
          {
            key: 'workspace',
            value: {
              format: 'flat-v1',
              mode: 'bound',
              binding: BINDING,
              intent: 'on',
              generation: 'g',
              initialized: true,
              cursor: 2,
              cutoverId: null,
            },
          },
        ],
      },
    };
    const write = rejectionJobWrite(read, 'op-1', 'update_action', 'nonsense', undefined);
    expect(write).toEqual({
      bucket: 'jobs',
      key: 'rejection:op-1',
      value: {
        key: 'rejection:op-1',
        kind: 'write-rejection',
        binding: BINDING,
        diagnostic: {
          protocol: 4,
          cutoverId: SYNC_CUTOVER_ID,
          incarnation: 'inc-1',
          operation_id: expect.stringMatching(V4),
          action: 'update_action',
          reason: 'other',
        },
        attempts: 0,
        nextAt: 0,
      },
    });
  });
});

async function withJobs(jobs: [string, unknown][]) {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  const { counter } = await store.database.read([]);
  await store.database.commit({ expectedCounter: counter, writes: jobs.map(([key, value]) => putWrite('jobs', key, value)) });
  const meta = await store.readMetadata();
  return { store, backend: store.database, scope: { generation: meta.generation, binding: meta.binding } };
}

const job = (id: string, change: Record<string, unknown> = {}): RejectionJob =>
  ({
    key: `rejection:${id}`,
    kind: 'write-rejection',
    binding: BINDING,
    diagnostic: {
      protocol: 4,
      cutoverId: SYNC_CUTOVER_ID,
      incarnation: 'inc-1',
      operation_id: `id-${id}`,
      action: 'update_action',
      reason: 'deleted',
    },
    attempts: 0,
    nextAt: 0,
    ...change,
  }) as RejectionJob;
const jobEntry = (id: string, change?: Record<string, unknown>): [string, unknown] => [`rejection:${id}`, job(id, change)];

const storedJobs = async (backend: WorkspaceBackend) =>
  Object.fromEntries((await backend.read(['jobs'])).buckets.jobs!.map((entry) => [entry.key, entry.value]));

describe('rejectionReports', () => {
  it('answers the first two due jobs in key order', async () => {
    const { store } = await withJobs([jobEntry('c'), jobEntry('a'), jobEntry('b')]);
    expect((await rejectionReports(store, 1_000)).map((found) => found.key)).toEqual(['rejection:a', 'rejection:b']);
    expect(await rejectionReports(store, 1_000, 5)).toHaveLength(3);
    expect(await rejectionReports(store, 1_000, 0)).toEqual([]);
  });

  it('skips jobs not due, of another kind or protocol, or without a text key', async () => {
    const { store } = await withJobs([
      jobEntry('a', { nextAt: 2_000 }),
      jobEntry('b', { nextAt: 1_000 }),
      jobEntry('c', { kind: 'upload' }),
      jobEntry('d', { diagnostic: { protocol: 3 } }),
      jobEntry('e', { key: 7 }),
      ['publication', { id: 'p', request: {} }],
      jobEntry('f'),
    ]);
    expect((await rejectionReports(store, 1_000, 10)).map((found) => found.key)).toEqual(['rejection:b', 'rejection:f']);
  });

  it('takes the current time by default', async () => {
    const { store } = await withJobs([jobEntry('a', { nextAt: 5_000 })]);
    vi.useFakeTimers({ now: 4_999 });
    try {
      expect(await rejectionReports(store)).toEqual([]);
      vi.setSystemTime(5_000);
      expect(await rejectionReports(store)).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('finishRejectionReport', () => {
  it('removes an accepted job and postpones a refused one', async () => {
    const { store, backend, scope } = await withJobs([jobEntry('a'), jobEntry('b', { attempts: 2 })]);
    await finishRejectionReport(store, job('a'), scope);
    await finishRejectionReport(store, job('b'), scope, 31_000);
    expect(await storedJobs(backend)).toEqual({ 'rejection:b': job('b', { attempts: 3, nextAt: 31_000 }) });
  });

  it('accepts the scope binding in any key order', async () => {
    const { store, backend, scope } = await withJobs([jobEntry('a')]);
    await finishRejectionReport(store, job('a'), { ...scope, binding: { accountId: 'account-1', incarnation: 'inc-1', id: 'vault-1' } });
    expect(await storedJobs(backend)).toEqual({});
  });

  it.each<[string, (scope: ReportScope) => ReportScope]>([
    ['the generation moved on', (scope) => ({ ...scope, generation: 'older' })],
    ['the binding differs', (scope) => ({ ...scope, binding: { ...BINDING, incarnation: 'inc-2' } })],
    ['there is no binding in the scope', (scope) => ({ ...scope, binding: null })],
  ])('refuses with stale_worker when %s', async (_case, scopeOf) => {
    const { store, backend, scope } = await withJobs([jobEntry('a')]);
    const counter = (await backend.read([])).counter;
    let thrown: unknown;
    try {
      await finishRejectionReport(store, job('a'), scopeOf(scope));
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(WorkspaceError);
    expect((thrown as WorkspaceError).reason).toBe('stale_worker');
    expect((await backend.read([])).counter).toBe(counter);
  });

  it.each<[string, [string, unknown][]]>([
    ['is gone', []],
    ['is another kind of job now', [['rejection:a', { ...job('a'), kind: 'upload' }]]],
    ['was replaced by a report of another operation', [jobEntry('a', { diagnostic: { ...job('a').diagnostic, operation_id: 'id-other' } })]],
  ])('leaves a job alone that %s', async (_case, jobs) => {
    const { store, backend, scope } = await withJobs(jobs);
    const counter = (await backend.read([])).counter;
    await finishRejectionReport(store, job('a'), scope);
    await finishRejectionReport(store, job('a'), scope, 9_000);
    expect((await backend.read([])).counter).toBe(counter);
  });
});
