import { afterEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceError } from '../engine/workspace-error';
import { FlatWorkspaceStore } from './flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import type { WorkspaceBackend, WorkspaceBucket, WorkspaceReadResult, WorkspaceWrite } from './backend/workspace-backend';
import { clearWrite, deleteWrite, putWrite } from './backend/workspace-backend';
import { WorkspaceConflict } from './backend/workspace-conflict';
import { metaWrite, type WorkspaceMeta } from './workspace-meta';
import { rejectionOf } from '../testing/unit/rejection-of';
import { acquireNetworkLease } from './network-lease';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };

// Every store works on the in-memory database through the real adapter; a
// second backend on the same workspace plays another window.
function workspace(id = 'w1') {
  const database = new MemoryWorkspaceDatabase();
  const open = () => createMemoryWorkspaceBackend(id, database);
  const backend = open();
  return { database, open, backend, store: new FlatWorkspaceStore(backend), other: open() };
}

async function storedMeta(backend: WorkspaceBackend): Promise<Record<string, unknown> | undefined> {
  const read = await backend.read(['meta']);
  return read.buckets.meta?.find((entry) => entry.key === 'workspace')?.value as Record<string, unknown> | undefined;
}

const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;
const bucket = async (backend: WorkspaceBackend, name: WorkspaceBucket) =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));

/** Another writer commits right after each of the first `times` reads of the backend, so each of those attempts conflicts. */
function racedAfterRead(backend: WorkspaceBackend, other: WorkspaceBackend, times = Infinity) {
  let raced = 0;
  const read = backend.read.bind(backend);
  backend.read = async (buckets) => {
    const answer = await read(buckets);
    if (raced < times) {
      raced += 1;
      await other.commit({ expectedCounter: answer.counter, writes: [putWrite('jobs', `race-${raced}`, raced)] });
    }
    return answer;
  };
  return { raced: () => raced };
}

const reasonOf = async (promise: Promise<unknown>) => {
  const error = await rejectionOf(promise);
  expect(error).toBeInstanceOf(WorkspaceError);
  return (error as WorkspaceError).reason;
};

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('initialize', () => {
  it('creates a local record with its fields in order', async () => {
    const { store, backend } = workspace();
    await store.initialize();
    const meta = await storedMeta(backend);
    expect(Object.keys(meta!)).toEqual(
      [
        'format',
        'mode',
        'binding',
        'intent',
        'generation',
        'initialized',
        'cursor',
        'cutoverId',
        'deviceId',
        'authoredCounter',
        'sequence',
        'removalToken',
        'lease',
        'counter',
        'projectionCounter',
        'pendingCount',
        'rejectedCount',
      ].sort(),
    );
    expect(meta).toEqual({
      format: 'flat-v1',
      mode: 'local',
      binding: null,
      intent: 'off',
      generation: expect.stringMatching(UUID),
      initialized: true,
      cursor: 0,
      cutoverId: null,
      deviceId: expect.stringMatching(UUID),
      authoredCounter: 0,
      sequence: 0,
      removalToken: null,
      lease: null,
      counter: 0,
      projectionCounter: 0,
      pendingCount: 0,
      rejectedCount: 0,
    });
    expect(meta!.generation).not.toBe(meta!.deviceId);
    expect(await counterOf(backend)).toBe(1);
  });

  it('creates a bound record waiting for its first snapshot', async () => {
    const { store, backend } = workspace();
    await store.initialize({ binding: BINDING, intent: 'on', cutoverId: 'cut-1' });
    expect(await storedMeta(backend)).toMatchObject({
      mode: 'bound',
      binding: BINDING,
      intent: 'on',
      initialized: false,
      cursor: null,
      cutoverId: 'cut-1',
    });
  });

  it('takes an explicit initialized flag', async () => {
    const bound = workspace();
    await bound.store.initialize({ binding: BINDING, initialized: true });
    expect(await storedMeta(bound.backend)).toMatchObject({ mode: 'bound', initialized: true, cursor: null });
    const local = workspace();
    await local.store.initialize({ initialized: false });
    expect(await storedMeta(local.backend)).toMatchObject({ mode: 'local', initialized: false, cursor: 0 });
  });

  it('leaves a stored record alone and checks the binding in any key order', async () => {
    const { store, backend } = workspace();
    await store.initialize({ binding: BINDING });
    const before = await storedMeta(backend);
    await store.initialize({ binding: { accountId: 'account-1', incarnation: 'inc-1', id: 'vault-1' }, intent: 'on' });
    await store.initialize();
    expect(await counterOf(backend)).toBe(1);
    expect(await storedMeta(backend)).toEqual(before);
    expect(await reasonOf(store.initialize({ binding: { ...BINDING, incarnation: 'inc-2' } }))).toBe('wrong_workspace');
    expect(await counterOf(backend)).toBe(1);
  });

  it('refuses a binding for a local record', async () => {
    const { store } = workspace();
    await store.initialize();
    expect(await reasonOf(store.initialize({ binding: BINDING }))).toBe('wrong_workspace');
  });

  it('never repairs an invalid stored record', async () => {
    const { store, backend } = workspace();
    await backend.commit({ expectedCounter: 0, writes: [putWrite('meta', 'workspace', { format: 'flat-v0' })] });
    expect(await reasonOf(store.initialize())).toBe('workspace_not_initialized');
    expect(await storedMeta(backend)).toEqual({ format: 'flat-v0' });
  });

  it('retries a conflict and creates the record once', async () => {
    const { store, backend, other } = workspace();
    const race = racedAfterRead(backend, other, 3);
    await store.initialize();
    expect(race.raced()).toBe(3);
    expect(await storedMeta(backend)).toMatchObject({ format: 'flat-v1', counter: 3 });
    expect(await counterOf(backend)).toBe(4);
  });

  it('gives up after 32 conflicts', async () => {
    const { store, backend, other } = workspace();
    const race = racedAfterRead(backend, other);
    const error = await rejectionOf(store.initialize());
    expect(error).toBeInstanceOf(WorkspaceConflict);
    expect(race.raced()).toBe(32);
    expect(await storedMeta(other)).toBeUndefined();
  });

  it('makes one record when two stores initialize at once', async () => {
    const { store, open } = workspace();
    const second = new FlatWorkspaceStore(open());
    await Promise.all([store.initialize(), second.initialize()]);
    const [a, b] = await Promise.all([store.readMetadata(), second.readMetadata()]);
    expect(a.deviceId).toBe(b.deviceId);
    expect(a.counter).toBe(1);
  });
});

describe('readMetadata', () => {
  it('answers the record with the current counter', async () => {
    const { store, backend } = workspace();
    await store.initialize();
    await backend.commit({ expectedCounter: 1, writes: [] });
    const meta = await store.readMetadata();
    expect(meta.counter).toBe(2);
    expect((await storedMeta(backend))!.counter).toBe(0);
  });

  it('fails without a record', async () => {
    expect(await reasonOf(workspace().store.readMetadata())).toBe('workspace_not_initialized');
  });

  const valid = {
    format: 'flat-v1',
    mode: 'local',
    binding: null,
    intent: 'off',
    generation: 'g',
    initialized: true,
    cursor: 0,
  };
  it.each([
    ['a wrong format', { format: 'flat-v2' }],
    ['an unknown mode', { mode: 'remote' }],
    ['an unknown intent', { intent: 'maybe' }],
    ['a generation that is not a text', { generation: 1 }],
    ['a negative cursor', { cursor: -1 }],
    ['a fractional cursor', { cursor: 1.5 }],
    ['a cursor past the safe integers', { cursor: 2 ** 53 }],
    ['a cursor as text', { cursor: '3' }],
    ['bound without a binding', { mode: 'bound', binding: null }],
    ['bound with a binding missing its account', { mode: 'bound', binding: { id: 'v', incarnation: 'i' } }],
    ['bound with a numeric incarnation', { mode: 'bound', binding: { id: 'v', incarnation: 2, accountId: 'a' } }],
  ])('refuses a record with %s', async (_case, change) => {
    const { store, backend } = workspace();
    await backend.commit({ expectedCounter: 0, writes: [putWrite('meta', 'workspace', { ...valid, ...change })] });
    expect(await reasonOf(store.readMetadata())).toBe('workspace_not_initialized');
  });

  it.each([
    ['local', {}],
    ['with a null cursor', { cursor: null }],
    ['publishing without a binding', { mode: 'publishing' }],
    ['bound', { mode: 'bound', binding: BINDING, intent: 'on', cursor: 12 }],
  ])('accepts a record %s', async (_case, change) => {
    const { store, backend } = workspace();
    await backend.commit({ expectedCounter: 0, writes: [putWrite('meta', 'workspace', { ...valid, ...change })] });
    expect(await store.readMetadata()).toMatchObject({ ...change, counter: 1 });
  });
});

describe('change', () => {
  async function initialized(options?: Parameters<FlatWorkspaceStore['initialize']>[0]) {
    const context = workspace();
    await context.store.initialize(options);
    return context;
  }

  it('commits the writes with the meta record and answers the new counter', async () => {
    const { store, backend } = await initialized();
    const counter = await store.change(['jobs'], () => [putWrite('jobs', 'publication', { step: 1 })]);
    expect(counter).toBe(2);
    expect(await bucket(backend, 'jobs')).toEqual({ publication: { step: 1 } });
    expect(await storedMeta(backend)).toMatchObject({ counter: 1 });
  });

  it('hands compute the buckets asked for and meta, each once, with the parsed record', async () => {
    const { store } = await initialized();
    const compute = vi.fn((_read: WorkspaceReadResult, _meta: WorkspaceMeta) => []);
    await store.change(['records', 'meta', 'records', 'outbox'], compute);
    const [read, meta] = compute.mock.calls[0]!;
    expect(Object.keys(read.buckets)).toEqual(['meta', 'outbox', 'records']);
    expect(meta).toMatchObject({ format: 'flat-v1', counter: 1 });
  });

  it('commits nothing when compute answers no writes, even after changing meta', async () => {
    const { store, backend } = await initialized();
    const before = await storedMeta(backend);
    const counter = await store.change(['records'], (_read, meta) => {
      meta.sequence = 42;
      return [];
    });
    expect(counter).toBe(1);
    expect(await counterOf(backend)).toBe(1);
    expect(await storedMeta(backend)).toEqual(before);
  });

  it('replaces a write of the meta record by its own, which carries the in-place changes', async () => {
    const { store, backend } = await initialized();
    await store.change(['jobs'], (_read, meta) => {
      meta.sequence = 5;
      return [metaWrite({ ...meta, sequence: 99 }), putWrite('meta', 'other', 1), putWrite('jobs', 'j', 1)];
    });
    const meta = await bucket(backend, 'meta');
    expect(meta.workspace).toMatchObject({ sequence: 5 });
    expect(meta.other).toBe(1);
  });

  it.each<[string, WorkspaceBucket[], WorkspaceWrite[], boolean]>([
    ['reads and writes elsewhere', ['jobs'], [putWrite('jobs', 'j', 1)], false],
    ['reads the outbox and writes elsewhere', ['outbox'], [putWrite('jobs', 'j', 1)], true],
    ['reads records and writes elsewhere', ['records'], [putWrite('jobs', 'j', 1)], true],
    ['writes a record', ['jobs'], [putWrite('records', 'actions/a', { id: 'a' })], true],
    ['deletes an outbox entry', [], [deleteWrite('outbox', 'op')], true],
    ['clears the records', [], [clearWrite('records')], true],
  ])('moves projectionCounter to the new counter when it %s: %s', async (_case, buckets, writes, moves) => {
    const { store, backend } = await initialized();
    await store.change(['jobs'], () => [putWrite('jobs', 'first', 0)]);
    const counter = await store.change(buckets, () => writes);
    expect((await storedMeta(backend))!.projectionCounter).toBe(moves ? counter : 0);
  });

  it.each<[string, string[], WorkspaceWrite[], number]>([
    ['adds new keys', ['a'], [putWrite('outbox', 'b', {}), putWrite('outbox', 'c', {})], 3],
    ['does not count a replaced key twice', ['a'], [putWrite('outbox', 'a', {})], 1],
    ['removes deleted keys', ['a', 'b'], [deleteWrite('outbox', 'a'), deleteWrite('outbox', 'missing')], 1],
    ['empties on a clear and counts what follows', ['a', 'b'], [putWrite('outbox', 'c', {}), clearWrite('outbox'), putWrite('outbox', 'd', {})], 1],
    ['ignores other buckets', ['a'], [putWrite('records', 'b', {}), deleteWrite('rejected', 'a')], 1],
  ])('recounts pendingCount from the outbox read: %s', async (_case, stored, writes, count) => {
    const { store, backend } = await initialized();
    await backend.commit({ expectedCounter: 1, writes: stored.map((key) => putWrite('outbox', key, {})) });
    await store.change(['outbox'], () => writes);
    expect((await storedMeta(backend))!.pendingCount).toBe(count);
    expect(Object.keys(await bucket(backend, 'outbox'))).toHaveLength(count);
  });

  it('keeps pendingCount when the outbox was not read', async () => {
    const { store, backend } = await initialized();
    await store.change(['outbox'], () => [putWrite('outbox', 'a', {})]);
    await store.change(['jobs'], () => [putWrite('outbox', 'b', {})]);
    expect((await storedMeta(backend))!.pendingCount).toBe(1);
  });

  it.each<[string, number | undefined, WorkspaceWrite[], number]>([
    ['adds puts', 1, [putWrite('rejected', 'x', {}), putWrite('rejected', 'y', {})], 3],
    ['subtracts deletes', 3, [deleteWrite('rejected', 'x'), deleteWrite('rejected', 'y')], 1],
    ['never goes below 0, even for a delete of nothing', 0, [deleteWrite('rejected', 'missing')], 0],
    ['ignores a clear', 2, [clearWrite('rejected')], 2],
    ['starts from 0 when the field is absent', undefined, [putWrite('rejected', 'x', {})], 1],
    ['ignores other buckets', 2, [putWrite('outbox', 'x', {}), deleteWrite('records', 'y')], 2],
  ])('keeps rejectedCount: %s', async (_case, start, writes, count) => {
    const { store, backend } = await initialized();
    const meta = await storedMeta(backend);
    if (start === undefined) delete meta!.rejectedCount;
    else meta!.rejectedCount = start;
    await backend.commit({ expectedCounter: 1, writes: [putWrite('meta', 'workspace', meta)] });
    await store.change([], () => writes);
    expect((await storedMeta(backend))!.rejectedCount).toBe(count);
  });

  it('computes again on the new state after another writer committed', async () => {
    const { store, backend, other } = await initialized();
    const seen: string[][] = [];
    const counter = await store.change(['records'], async (read) => {
      seen.push(read.buckets.records!.map((entry) => entry.key));
      if (seen.length === 1) await other.commit({ expectedCounter: read.counter, writes: [putWrite('records', 'theirs', 1)] });
      return [putWrite('records', 'mine', read.buckets.records!.length)];
    });
    expect(seen).toEqual([[], ['theirs']]);
    expect(counter).toBe(3);
    expect(await bucket(backend, 'records')).toEqual({ mine: 1, theirs: 1 });
  });

  it('starts from what it committed last while no other writer committed, and from a fresh read once one did', async () => {
    const { store, backend, other } = workspace();
    await store.initialize();
    await store.change(['jobs'], () => [putWrite('jobs', 'job', { step: 1 })]);
    const reads = vi.spyOn(backend, 'read');
    const keyed = vi.spyOn(backend, 'readEntries');
    const seen: unknown[] = [];
    const step = (next: number) => (read: WorkspaceReadResult) => {
      seen.push(read.buckets.jobs);
      return [putWrite('jobs', 'job', { step: next })];
    };

    await store.change(['jobs'], step(2));
    expect(reads).not.toHaveBeenCalled();
    expect(keyed).not.toHaveBeenCalled();
    expect(seen).toEqual([[{ key: 'job', value: { step: 1 } }]]);

    // Nothing to write holds once the counter alone shows nobody committed since.
    expect(await store.change(['jobs'], () => [])).toBe(await counterOf(other));
    expect(reads).not.toHaveBeenCalled();
    expect(keyed).toHaveBeenCalledTimes(1);
    expect(keyed).toHaveBeenLastCalledWith([], []);

    const { counter } = await other.read([]);
    await other.commit({ expectedCounter: counter, writes: [putWrite('jobs', 'job', { step: 9 })] });
    reads.mockClear();
    seen.length = 0;
    await store.change(['jobs'], step(10));
    // The start on what it kept is refused at the commit; the fresh read sees the other writer's job.
    expect(seen).toEqual([[{ key: 'job', value: { step: 2 } }], [{ key: 'job', value: { step: 9 } }]]);
    expect(reads).toHaveBeenCalledTimes(1);
    expect((await other.read(['jobs'])).buckets.jobs).toEqual([{ key: 'job', value: { step: 10 } }]);
  });

  it('reads single keys coherently with indexedAt, and retries when they moved', async () => {
    const { store, other } = await initialized();
    await other.commit({ expectedCounter: 1, writes: [putWrite('replay', 'r1', { hash: 'h' }), putWrite('replay', 'r2', 2)] });
    const answers: Map<string, unknown>[] = [];
    let attempts = 0;
    await store.change(['outbox'], async (read) => {
      attempts += 1;
      if (attempts === 1) await other.commit({ expectedCounter: read.counter, writes: [putWrite('replay', 'r1', { hash: 'moved' })] });
      answers.push(await store.indexedAt(read, 'replay', ['r1', 'missing']));
      return [putWrite('jobs', 'j', 1)];
    });
    expect(attempts).toBe(2);
    expect(answers).toEqual([new Map([['r1', { hash: 'moved' }]])]);
  });

  it('fails with WorkspaceConflict after 64 attempts, having written nothing of its own', async () => {
    const { store, backend, other } = await initialized();
    racedAfterRead(backend, other);
    let computes = 0;
    const error = await rejectionOf(
      store.change(['records'], () => {
        computes += 1;
        return [putWrite('records', 'mine', computes)];
      }),
    );
    expect(error).toBeInstanceOf(WorkspaceConflict);
    expect(error).toMatchObject({ name: 'WorkspaceConflict', message: 'Workspace changed during transaction' });
    expect(computes).toBe(64);
    expect(await bucket(other, 'records')).toEqual({});
    expect(await counterOf(other)).toBe(1 + 64);
  });

  it.each([
    ['a WorkspaceError', new WorkspaceError('download_required')],
    ['a plain error', new Error('compute broke')],
  ])('ends at once when compute throws %s', async (_case, thrown) => {
    const { store, backend } = await initialized();
    const compute = vi.fn(() => {
      throw thrown;
    });
    expect(await rejectionOf(store.change(['records'], compute))).toBe(thrown);
    expect(compute).toHaveBeenCalledTimes(1);
    expect(await counterOf(backend)).toBe(1);
  });

  it('passes a native failure on with its own text', async () => {
    const { store, backend } = await initialized();
    const compute = vi.fn(() => [{ bucket: 'nowhere', key: 'k', value: 1 }]);
    expect(await rejectionOf(store.change([], compute))).toBe('unknown workspace bucket');
    expect(compute).toHaveBeenCalledTimes(1);
    expect(await counterOf(backend)).toBe(1);
  });

  it('refuses to run before the record exists', async () => {
    const compute = vi.fn(() => []);
    expect(await reasonOf(workspace().store.change([], compute))).toBe('workspace_not_initialized');
    expect(compute).not.toHaveBeenCalled();
  });

  it('says a file removed under an opened store as that, in every change, and writes nothing into the new one', async () => {
    const { store, other } = workspace();
    await store.initialize();
    // Removed: the host makes a new database at counter 0 on the next command.
    await other.destroy();
    const compute = vi.fn(() => [putWrite('records', 'actions/a1', {})]);
    expect(await reasonOf(store.change(['records'], compute))).toBe('workspace_file_lost');
    expect(await reasonOf(store.editChange(['records'], ['actions/a1'], compute))).toBe('workspace_file_lost');
    expect(compute).not.toHaveBeenCalled();
    expect(await counterOf(other)).toBe(0);
  });

  it('loses no update of two stores incrementing one record at once', async () => {
    const { store, open, backend } = await initialized();
    const stores = [store, new FlatWorkspaceStore(open()), new FlatWorkspaceStore(open())];
    const increments = 10;
    let computes = 0;
    await Promise.all(
      stores.map(async (each) => {
        for (let i = 0; i < increments; i++) {
          await each.change(['records'], (read) => {
            computes += 1;
            const current = read.buckets.records!.find((entry) => entry.key === 'count')?.value ?? 0;
            return [putWrite('records', 'count', (current as number) + 1)];
          });
        }
      }),
    );
    expect(await bucket(backend, 'records')).toEqual({ count: stores.length * increments });
    expect(await counterOf(backend)).toBe(1 + stores.length * increments);
    expect(computes).toBeGreaterThan(stores.length * increments);
  });
});

describe('beginRemoval', () => {
  it('marks the copy, cuts off network work and refuses every later change', async () => {
    const { store, backend } = workspace();
    await store.initialize({ binding: BINDING, intent: 'on' });
    const token = await acquireNetworkLease(store, 'runner', 1_000);
    await store.change(['records'], () => [putWrite('records', 'a', 1)]);
    const before = await storedMeta(backend);
    const listener = vi.fn();
    store.onLocalWrite(listener);

    await store.beginRemoval();
    const after = await storedMeta(backend);
    expect(after).toEqual({
      ...before,
      removalToken: expect.stringMatching(UUID),
      generation: expect.stringMatching(UUID),
      lease: null,
      counter: (before!.counter as number) + 1,
    });
    expect(after!.generation).not.toBe(token!.generation);
    // Committed directly: none of the change cycle's bookkeeping moved.
    expect(after!.projectionCounter).toBe(before!.projectionCounter);
    await Promise.resolve();
    expect(listener).toHaveBeenCalledTimes(1);

    const compute = vi.fn(() => []);
    expect(await reasonOf(store.change([], compute))).toBe('workspace_being_removed');
    expect(compute).not.toHaveBeenCalled();
    expect((await store.readMetadata()).removalToken).toBe(after!.removalToken);
  });

  it('does nothing the second time', async () => {
    const { store, backend } = workspace();
    await store.initialize();
    await store.beginRemoval();
    const counter = await counterOf(backend);
    const listener = vi.fn();
    store.onLocalWrite(listener);
    await store.beginRemoval();
    await Promise.resolve();
    expect(await counterOf(backend)).toBe(counter);
    expect(listener).not.toHaveBeenCalled();
  });

  it('retries conflicts, and gives up after 64', async () => {
    const retried = workspace();
    await retried.store.initialize();
    racedAfterRead(retried.backend, retried.other, 5);
    await retried.store.beginRemoval();
    expect((await retried.store.readMetadata()).removalToken).toMatch(UUID);

    const raced = workspace();
    await raced.store.initialize();
    const race = racedAfterRead(raced.backend, raced.other);
    expect(await rejectionOf(raced.store.beginRemoval())).toBeInstanceOf(WorkspaceConflict);
    expect(race.raced()).toBe(64);
    expect((await storedMeta(raced.other))!.removalToken).toBeNull();
  });
});

describe('listeners', () => {
  it('start empty, with no adopted view', () => {
    const { store } = workspace();
    expect(store.view).toBeNull();
    expect(store.visibleIds.size).toBe(0);
    expect(store.listeners.size).toBe(0);
  });

  it('are each called in a microtask of their own, never during notify', () => {
    const { store } = workspace();
    const tasks: (() => void)[] = [];
    vi.stubGlobal('queueMicrotask', (task: () => void) => tasks.push(task));
    const calls: string[] = [];
    store.onLocalWrite(() => calls.push('a'));
    store.onLocalWrite(() => calls.push('b'));
    store.notify();
    expect(calls).toEqual([]);
    expect(tasks).toHaveLength(2);
    tasks[1]!();
    expect(calls).toEqual(['b']);
    tasks[0]!();
    expect(calls).toEqual(['b', 'a']);
  });

  it('stop when removed, and all of them at close, even when already queued', async () => {
    const { store, backend } = workspace();
    const close = vi.spyOn(backend, 'close');
    const kept = vi.fn();
    const removed = vi.fn();
    store.onLocalWrite(kept);
    store.onLocalWrite(removed)();
    store.notify();
    await Promise.resolve();
    expect(kept).toHaveBeenCalledTimes(1);
    expect(removed).not.toHaveBeenCalled();

    store.notify();
    await store.close();
    await Promise.resolve();
    expect(kept).toHaveBeenCalledTimes(1);
    expect(close).toHaveBeenCalledTimes(1);
  });
});
