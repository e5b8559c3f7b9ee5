// The engine over the real flat-v1 store on the in-memory database, through
// the store's own storage interface.
import { autorun } from 'mobx';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { engineStorageOf } from '../store/projection/flat-engine-storage';
import { FlatWorkspaceStore } from '../store/flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import { putWrite, type WorkspaceBackend } from '../store/backend/workspace-backend';
import type { CaptureSubmission } from './capture-submission';
import type { WorkspaceRow } from './record-key';
import { Tables } from './tables';
import { rowEdit, wasTakenBack, WorkspaceEngine, type WorkspaceEngineOptions } from './workspace-engine';
import { openWriteJournal } from './write-journal';
import { reasonOf } from '../testing/unit/rejection-of';
import { beginBootTrace, readBootTraces } from '../lib/boot-trace';
import { WorkspaceError } from './workspace-error';
import { pending, submission } from '../store/outbox/local-write';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function setup(mode: 'local' | 'bound' = 'local', options: Partial<WorkspaceEngineOptions> = {}) {
  const database = new MemoryWorkspaceDatabase();
  const open = () => new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  const store = open();
  if (mode === 'bound') await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  else await store.initialize();
  const engineOn = (over: FlatWorkspaceStore, more: Partial<WorkspaceEngineOptions> = {}) =>
    new WorkspaceEngine({
      storage: engineStorageOf(over),
      root: new Tables(),
      mode: 'local',
      bound: mode !== 'local',
      workspaceId: 'flat-v1:w1',
      crossTab: false,
      externalRunner: true,
      journalLocalCommands: true,
      retainFailedJournalWrites: true,
      coherentHydration: () => over.readHydration(),
      ...options,
      ...more,
    });
  const engine = engineOn(store);
  return { database, open, store, backend: store.database, engine, engineOn };
}

async function commit(backend: WorkspaceBackend, writes: Parameters<WorkspaceBackend['commit']>[0]['writes']) {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes });
}

const records = async (backend: WorkspaceBackend) =>
  Object.fromEntries((await backend.read(['records'])).buckets.records!.map((entry) => [entry.key, entry.value]));
const actions = (engine: WorkspaceEngine) => engine.root.table('actions').rows;
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;
const seenOf = async (engine: WorkspaceEngine) => engine.storage.changeCounter();

const create = (row: WorkspaceRow) =>
  rowEdit('actions', row, 'createAction', { title: row.title }, { action: 'destroyAction', args: { id: row.id } });
const update = (row: WorkspaceRow, input: Record<string, unknown>) =>
  rowEdit('actions', row, 'updateAction', input, { action: 'updateAction', args: { id: row.id, input: {} } });

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('mutate', () => {
  it('shows the edit at once and writes it with a new mutation record', async () => {
    const { engine, store, backend } = await setup();
    await engine.start();
    const seen: number[] = [];
    autorun(() => seen.push(actions(engine).length));
    const write = vi.spyOn(store, 'write');

    const landed = engine.mutate(create({ id: 'a1', title: 'one' }));
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]);
    await landed;

    expect(await records(backend)).toEqual({ 'actions/a1': { id: 'a1', title: 'one' } });
    const [byTable, mutation] = write.mock.calls[0]!;
    expect(byTable).toEqual({ actions: [{ type: 'upsert', key: 'actions/a1', doc: { id: 'a1', title: 'one' } }] });
    expect(mutation).toEqual({
      id: expect.stringMatching(UUID),
      action: 'createAction',
      args: { id: 'a1', input: { title: 'one' }, clientMutatedAt: mutation!.clientMutatedAt },
      clientMutatedAt: expect.stringMatching(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/),
    });
    expect(seen).toEqual([0, 1]);
  });

  it('keeps its own copy of the rows', async () => {
    const { engine, backend } = await setup();
    await engine.start();
    const row = { id: 'a1', title: 'one' };
    const landed = engine.mutate(create(row));
    row.title = 'changed by the caller';
    await landed;
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]);
    expect(await records(backend)).toEqual({ 'actions/a1': { id: 'a1', title: 'one' } });
  });

  it('writes one edit at a time, in the order they were made', async () => {
    const { engine, store } = await setup('bound');
    await engine.start();
    await Promise.all([
      engine.mutate(create({ id: 'a1', title: 'one' })),
      engine.mutate(rowEdit('goals', { id: 'g1' }, 'createGoal', {})),
      engine.mutate(rowEdit('tags', { id: 't1' }, 'createTag', {})),
    ]);
    expect((await pending(store)).map((entry) => entry.mutation.action)).toEqual(['createAction', 'createGoal', 'createTag']);
  });

  it.each<[string, (engine: WorkspaceEngine) => void, string]>([
    ['frozen', (engine) => engine.setFrozen(true), 'workspace_frozen'],
    ['read-only', (engine) => engine.setReadOnly(true), 'workspace_read_only'],
    ['stopped', (engine) => engine.stop(), 'engine_stopped'],
  ])('refuses every edit while %s, showing and writing nothing', async (_state, enter, reason) => {
    const { engine, backend, engineOn, store } = await setup();
    await engine.start();
    await engine.mutate(create({ id: 'a0', title: 'zero' }));
    enter(engine);
    const before = await counterOf(backend);
    const submission = { id: 's1', actionId: 'a9', title: 't', assigneeIds: [] } as unknown as CaptureSubmission;
    for (const attempt of [
      () => engine.mutate(create({ id: 'a1', title: 'one' })),
      () => engine.applyRows({ actions: [{ type: 'upsert', key: 'actions/a2', doc: { id: 'a2' } }] }),
      () => engine.undo(),
      () => engine.redo(),
      () => engine.submitCapture(submission),
    ]) {
      expect(await reasonOf(attempt())).toBe(reason);
    }
    expect(actions(engine)).toEqual([{ id: 'a0', title: 'zero' }]);
    expect(await counterOf(backend)).toBe(before);
    expect(engine.undoLog.canUndo).toBe(true);
    // Thawed, it edits again.
    if (reason === 'workspace_frozen') {
      engine.setFrozen(false);
      await engine.mutate(create({ id: 'a1', title: 'one' }));
      expect(actions(engine)).toHaveLength(2);
    }
    expect(engineOn(store, { readOnly: true }).readOnly).toBe(true);
  });

  it('refuses a row under the key of another before showing it', async () => {
    const { engine, backend } = await setup();
    await engine.start();
    const before = await counterOf(backend);
    const edit = {
      action: 'updateAction',
      args: { id: 'a1' },
      byTable: { actions: [{ type: 'upsert' as const, key: 'actions/a2', doc: { id: 'a1' } }] },
    };
    expect(await reasonOf(engine.mutate(edit))).toBe('invalid_record_identity');
    expect(await reasonOf(engine.mutate({ ...edit, byTable: { future: [{ type: 'upsert', key: 'future/f', doc: { id: 'f' } }] } }))).toBe(
      'invalid_record_identity',
    );
    expect(actions(engine)).toEqual([]);
    expect(await counterOf(backend)).toBe(before);
  });

  it('reads storage again when a write fails, so the tables show what storage holds', async () => {
    const { engine, store } = await setup('bound');
    await engine.start();
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    // An operation without a server action cannot be queued in a bound workspace.
    const refused = engine.mutate(rowEdit('actions', { id: 'a1', title: 'two' }, 'reorderSomething', {}, { action: 'reorderSomething', args: {} }));
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'two' }]);
    expect(await reasonOf(refused)).toBe('domain_command_required');
    await vi.waitFor(() => expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]));
    expect(engine.undoLog.canUndo).toBe(true);
    await engine.undo();
    expect(engine.undoLog.canUndo).toBe(false);
    expect((await pending(store)).map((entry) => entry.mutation.action)).toEqual(['createAction', 'destroyAction']);
  });
});

describe('an edit storage refuses while it cannot be read either (a damaged database)', () => {
  it.each<[string, (engine: WorkspaceEngine) => Promise<unknown>, WorkspaceRow[]]>([
    ['a new row', (engine) => engine.mutate(create({ id: 'a2', title: 'new' })), [{ id: 'a1', title: 'one' }]],
    ['a change', (engine) => engine.mutate(update({ id: 'a1', title: 'two' }, { title: 'two' })), [{ id: 'a1', title: 'one' }]],
    [
      'a deletion',
      (engine) =>
        engine.mutate({
          action: 'destroyAction',
          args: { id: 'a1' },
          byTable: { actions: [{ type: 'delete', key: 'actions/a1', doc: { id: 'a1' } }] },
        }),
      [{ id: 'a1', title: 'one' }],
    ],
  ])('is taken back from the tables: %s', async (_case, edit, expected) => {
    const { engine, store } = await setup('local');
    await engine.start();
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    vi.spyOn(store, 'write').mockRejectedValue(new Error('database disk image is malformed'));
    vi.spyOn(engine.storage, 'changeCounter').mockRejectedValue(new Error('database disk image is malformed'));
    const failure = await edit(engine).catch((error: unknown) => error);
    expect(failure).toEqual(new Error('database disk image is malformed'));
    expect(wasTakenBack(failure)).toBe(true);
    expect(actions(engine)).toEqual(expected);
    // The read that follows fails too; its trace is not the next test's.
    await vi.waitFor(() => expect(readBootTraces().current.some((record) => record.step === 'engine:resumeFailed')).toBe(true));
    beginBootTrace();
  });

  it('leaves a row that a later edit changed to that edit', async () => {
    const { engine, store } = await setup('local');
    await engine.start();
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    let refuse!: (error: Error) => void;
    vi.spyOn(store, 'write').mockImplementationOnce(() => new Promise((_resolve, reject) => (refuse = reject)));
    const first = engine.mutate(update({ id: 'a1', title: 'two' }, { title: 'two' })).catch((error: unknown) => error);
    const second = engine.mutate(update({ id: 'a1', title: 'three' }, { title: 'three' }));
    await vi.waitFor(() => expect(refuse).toBeDefined());
    // The host's refusals are its plain text.
    (refuse as unknown as (text: string) => void)('disk I/O error');
    const failure = await first;
    expect(failure).toEqual(new Error('disk I/O error'));
    expect(wasTakenBack(failure)).toBe(true);
    await second;
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'three' }]);
  });
});

describe('undo and redo', () => {
  it('put the rows back and forth through storage', async () => {
    const { engine, backend } = await setup();
    await engine.start();
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    await engine.mutate(update({ id: 'a1', title: 'two' }, { title: 'two' }));

    expect(await engine.undo()).toBe(true);
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]);
    expect(await engine.undo()).toBe(true);
    expect(actions(engine)).toEqual([]);
    expect(await records(backend)).toEqual({});
    expect(await engine.undo()).toBe(false);

    expect(await engine.redo()).toBe(true);
    expect(await engine.redo()).toBe(true);
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'two' }]);
    expect(await records(backend)).toEqual({ 'actions/a1': { id: 'a1', title: 'two' } });
    expect(await engine.redo()).toBe(false);
  });

  it('brings a deleted row back as a restore, so a deletion on the service does not hide it', async () => {
    const { engine, store, backend } = await setup('bound');
    await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1', title: 'one' })]);
    await engine.start();
    await engine.mutate({
      action: 'destroyAction',
      args: { id: 'a1' },
      byTable: { actions: [{ type: 'delete', key: 'actions/a1', doc: { id: 'a1' } }] },
      inverse: { action: 'createAction', args: { id: 'a1', input: { title: 'one' } } },
    });
    expect(actions(engine)).toEqual([]);
    await engine.undo();
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]);
    const undone = (await pending(store)).at(-1)!;
    expect(undone.mutation).toMatchObject({ action: 'createAction', restoreKeys: ['actions/a1'] });
    expect(undone.patches[0]).toMatchObject({ key: 'actions/a1', type: 'upsert', restore: true });
    // The service deleted the row meanwhile: the restore still shows it.
    await commit(backend, [putWrite('revisions', 'actions/a1', { table: 'actions', key: 'a1', revision: 4, deleted: true })]);
    expect((await store.readHydration()).rows.actions).toEqual([{ id: 'a1', title: 'one' }]);
  });

  it('records nothing for an edit without an inverse, and keeps a failed undo for another try', async () => {
    const { engine } = await setup('bound');
    await engine.start();
    await engine.mutate(rowEdit('actions', { id: 'a1' }, 'createAction', {}));
    expect(engine.undoLog.canUndo).toBe(false);
    await engine.mutate(rowEdit('actions', { id: 'a2' }, 'createAction', {}, { action: 'reorderSomething', args: {} }));
    expect(await reasonOf(engine.undo())).toBe('domain_command_required');
    expect(engine.undoLog.canUndo).toBe(true);
    expect(engine.undoLog.canRedo).toBe(false);
  });
});

describe('hydration', () => {
  it('shows what storage holds, and resume hydrates only when storage moved on', async () => {
    const { engine, store, backend } = await setup();
    await commit(backend, [putWrite('records', 'actions/a1', { id: 'a1' })]);
    const hydration = vi.spyOn(store, 'readHydration');
    await engine.start();
    expect(engine.hydrated).toBe(true);
    expect(actions(engine)).toEqual([{ id: 'a1' }]);
    await engine.resume();
    expect(hydration).toHaveBeenCalledTimes(1);
    // Another window writes.
    await engineStorageOf(store).applyLocal('actions', [{ type: 'upsert', key: 'actions/a2', doc: { id: 'a2' } }], 'other');
    await engine.resume();
    expect(hydration).toHaveBeenCalledTimes(2);
    expect(actions(engine)).toEqual([{ id: 'a1' }, { id: 'a2' }]);
  });

  it('drops the undo steps of rows the service deleted', async () => {
    const { engine, open } = await setup();
    await engine.start();
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    await engine.mutate(rowEdit('goals', { id: 'g1' }, 'createGoal', {}, { action: 'destroyGoal', args: { id: 'g1' } }));
    // As the sync runner applies a delta: through the change cycle, which counts it as a change of rows.
    await open().change([], () => [
      putWrite('revisions', 'actions/a1', { table: 'actions', key: 'a1', revision: 2, deleted: true }),
      { bucket: 'records', key: 'actions/a1', delete: true },
    ]);
    await engine.resume();
    await engine.undo();
    expect(engine.root.table('goals').size).toBe(0);
    expect(engine.undoLog.canUndo).toBe(false);
  });

  it('is not applied while a write is in flight, and runs once the writes have landed', async () => {
    const { engine, store, backend } = await setup();
    await engine.start();
    const write = store.write.bind(store);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    vi.spyOn(store, 'write').mockImplementation(async (...args) => {
      await gate;
      return write(...args);
    });
    const landed = engine.mutate(create({ id: 'a1', title: 'one' }));
    await commit(backend, [putWrite('records', 'actions/b1', { id: 'b1' })]);
    expect(await engine.hydrate()).toBe(false);
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]);
    release();
    await landed;
    await vi.waitFor(() => expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }, { id: 'b1' }]));
  });

  it('does not apply a read that a write started and landed during, and reads again', async () => {
    const { engineOn, store } = await setup();
    let release: (() => void) | null = null;
    const engine = engineOn(store, {
      coherentHydration: async () => {
        const read = await store.readHydration();
        if (release === null) await new Promise<void>((resolve) => (release = resolve));
        return read;
      },
    });
    const starting = engine.start();
    await vi.waitFor(() => expect(release).not.toBeNull());
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    release!();
    await starting;
    expect(actions(engine)).toEqual([{ id: 'a1', title: 'one' }]);
    expect(engine.hydrated).toBe(true);
  });

  it('waits for a hold to be released', async () => {
    const { engine, store } = await setup();
    await engine.start();
    const release = engine.holdHydration();
    await engineStorageOf(store).applyLocal('actions', [{ type: 'upsert', key: 'actions/a2', doc: { id: 'a2' } }], 'other');
    await engine.resume();
    expect(actions(engine)).toEqual([]);
    release();
    release();
    await vi.waitFor(() => expect(actions(engine)).toEqual([{ id: 'a2' }]));
  });

  it('keeps the engine unhydrated until the first snapshot of a bound copy', async () => {
    const database = new MemoryWorkspaceDatabase();
    const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
    await store.initialize({ binding: BINDING, initialized: false });
    const { engineOn } = await setup('bound');
    const engine = engineOn(store);
    expect(await reasonOf(engine.start())).toBe('download_required');
    expect(engine.hydrated).toBe(false);
  });

  it('knows the state after its own write when that write followed directly, and owes a hydration otherwise', async () => {
    const { engine, store, open } = await setup();
    await engine.start();
    const hydration = vi.spyOn(store, 'readHydration');
    // The first write follows the creation commit, which changes no row: it was computed on the state the engine shows.
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    await engine.resume();
    await engine.mutate(create({ id: 'a2', title: 'two' }));
    await engine.resume();
    expect(hydration).not.toHaveBeenCalled();
    // A commit of someone else that changes no row (a lease renewal): nothing was missed.
    await open().change(['jobs'], () => [putWrite('jobs', 'lease', 1)]);
    await engine.mutate(create({ id: 'a3', title: 'three' }));
    await engine.resume();
    expect(hydration).not.toHaveBeenCalled();
    // One that changes rows: the engine cannot know what it missed.
    await open().change(['records'], () => [putWrite('records', 'actions/b1', { id: 'b1', title: 'theirs' })]);
    await engine.mutate(create({ id: 'a4', title: 'four' }));
    expect(engine.adoptExternalProjection(await seenOf(engine), (await seenOf(engine)) + 1, () => {})).toBe(false);
    await engine.resume();
    expect(hydration).toHaveBeenCalledTimes(1);
    expect(actions(engine).map((row) => row.id)).toEqual(['a1', 'a2', 'a3', 'a4', 'b1']);
  });

  it('does not take a replayed write that committed nothing for its own commit', async () => {
    const { engine, open } = await setup();
    await engine.start();
    const rows = { goals: [{ type: 'upsert' as const, key: 'goals/g1', doc: { id: 'g1' } }] };
    await engine.applyRows(rows, 'replay-g1');
    // The first write follows the creation commit: a hydration settles what the engine has seen.
    await engine.resume();
    // Another window commits; then the same write arrives again and is stored already.
    await engineStorageOf(open()).applyLocal('actions', [{ type: 'upsert', key: 'actions/b1', doc: { id: 'b1' } }], 'other');
    await engine.applyRows(rows, 'replay-g1');
    await engine.resume();
    expect(actions(engine)).toEqual([{ id: 'b1' }]);
    expect(engine.root.table('goals').rows).toEqual([{ id: 'g1' }]);
  });
});

describe('adoptExternalProjection', () => {
  async function started(options: Partial<WorkspaceEngineOptions> = {}) {
    const context = await setup('local', options);
    await context.engine.start();
    return { ...context, seen: await seenOf(context.engine) };
  }

  it('applies the change as one action and takes the counter after as seen', async () => {
    const { engine, seen } = await started();
    const runs: number[] = [];
    autorun(() => runs.push(actions(engine).length));
    const apply = vi.fn(() => {
      engine.root.table('actions').put('a1', { id: 'a1' });
      engine.root.table('actions').put('a2', { id: 'a2' });
    });
    expect(engine.adoptExternalProjection(seen, seen + 3, apply)).toBe(true);
    expect(apply).toHaveBeenCalledTimes(1);
    expect(runs).toEqual([0, 2]);
    expect(engine.adoptExternalProjection(seen + 3, seen + 3, () => {})).toBe(true);
  });

  it.each<
    [string, (context: Awaited<ReturnType<typeof started>>) => Promise<(() => Promise<unknown>) | void> | void, Partial<WorkspaceEngineOptions>?]
  >([
    ['without an external runner', () => {}, { externalRunner: false }],
    ['once stopped', ({ engine }) => engine.stop()],
    [
      'while a write is in flight',
      ({ engine }) => {
        const landed = engine.mutate(create({ id: 'a1', title: 'one' }));
        return () => landed;
      },
    ],
    [
      'under a hydration hold',
      ({ engine }) => {
        const release = engine.holdHydration();
        return async () => release();
      },
    ],
    [
      'while a hydration runs',
      ({ engine }) => {
        const running = engine.hydrate();
        return () => running;
      },
    ],
    [
      'while a hydration is owed',
      async ({ engine, open }) => {
        await open().change(['records'], () => [putWrite('records', 'actions/b1', { id: 'b1' })]);
        await engine.mutate(create({ id: 'a1', title: 'one' }));
      },
    ],
  ])('refuses, doing nothing, %s', async (_case, enter, options) => {
    const context = await started(options);
    const settle = await enter(context);
    const apply = vi.fn();
    const seen = await seenOf(context.engine);
    expect(context.engine.adoptExternalProjection(seen, seen + 1, apply)).toBe(false);
    expect(apply).not.toHaveBeenCalled();
    await settle?.();
  });

  it('refuses a counter before other than the one seen, and a counter after lower than before', async () => {
    const { engine, seen } = await started();
    const apply = vi.fn();
    expect(engine.adoptExternalProjection(seen - 1, seen + 1, apply)).toBe(false);
    expect(engine.adoptExternalProjection(seen + 1, seen + 2, apply)).toBe(false);
    expect(engine.adoptExternalProjection(seen, seen - 1, apply)).toBe(false);
    expect(apply).not.toHaveBeenCalled();
    // Before its first hydration the engine has seen nothing.
    const { engineOn, store } = await setup();
    expect(engineOn(store).adoptExternalProjection(0, 1, apply)).toBe(false);
  });

  it('owes a full hydration when the change cannot be applied whole', async () => {
    const { engine, seen } = await started();
    expect(() =>
      engine.adoptExternalProjection(seen, seen + 1, () => {
        throw new Error('broken');
      }),
    ).toThrow('broken');
    expect(engine.adoptExternalProjection(seen, seen + 1, () => {})).toBe(false);
  });
});

describe('the journal', () => {
  it('journals each write before storage is touched and drops it once it landed', async () => {
    const journal = openWriteJournal('w1');
    const { engine, store } = await setup('local', { journal });
    await engine.start();
    const keys = () => Object.keys(localStorage).filter((key) => key.startsWith('kest.flat-v1.journal.w1.'));
    const write = store.write.bind(store);
    const kept: string[][] = [];
    vi.spyOn(store, 'write').mockImplementation(async (...args) => {
      kept.push(keys());
      return write(...args);
    });
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    await engine.applyRows({ goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1' } }] }, 'replay-g1');
    expect(kept.map((list) => list.length)).toEqual([1, 1]);
    expect(keys()).toEqual([]);
    expect(await submission(store, 'replay-g1')).not.toBeNull();
  });

  it('fails an edit that local storage refuses with "draft_storage_failed", before showing it', async () => {
    const journal = openWriteJournal('w1');
    vi.spyOn(journal, 'begin').mockReturnValue(null);
    const { engine, backend } = await setup('local', { journal });
    await engine.start();
    const before = await counterOf(backend);
    expect(await reasonOf(engine.mutate(create({ id: 'a1', title: 'one' })))).toBe('draft_storage_failed');
    expect(actions(engine)).toEqual([]);
    expect(engine.undoLog.canUndo).toBe(false);
    expect(await counterOf(backend)).toBe(before);
  });

  it('keeps a failed write in the journal, or drops it when failed writes are not retained', async () => {
    for (const retain of [true, false]) {
      localStorage.clear();
      const journal = openWriteJournal('w1');
      const { engine } = await setup('bound', { journal, retainFailedJournalWrites: retain });
      await engine.start();
      await reasonOf(engine.mutate(rowEdit('actions', { id: 'a1' }, 'reorderSomething', {})));
      const pending = await journal.pending();
      expect(pending.map((item) => item.attempts)).toEqual(retain ? [1] : []);
    }
  });

  it('writes nothing to the journal unless local commands are journaled', async () => {
    const journal = openWriteJournal('w1');
    const begin = vi.spyOn(journal, 'begin');
    const { engine } = await setup('local', { journal, journalLocalCommands: false });
    await engine.start();
    await engine.mutate(create({ id: 'a1', title: 'one' }));
    expect(begin).not.toHaveBeenCalled();
  });

  it('replays what was left at start, before it hydrates', async () => {
    const { engine, store } = await setup('local', { journal: openWriteJournal('w1') });
    const left = openWriteJournal('w1');
    left.begin({ id: 'replay-1', byTable: { goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1' } }] }, mutation: null });
    left.begin({
      id: 'op-1',
      byTable: { actions: [{ type: 'upsert', key: 'actions/a1', doc: { id: 'a1' } }] },
      mutation: { id: 'op-1', action: 'createAction', args: { id: 'a1', input: {} }, clientMutatedAt: '2026-03-01T10:00:00.000Z' },
    });
    await engine.start();
    expect(engine.root.table('goals').rows).toEqual([{ id: 'g1' }]);
    expect(actions(engine)).toEqual([{ id: 'a1' }]);
    expect(await left.pending()).toEqual([]);
    expect(await submission(store, 'replay-1')).not.toBeNull();
    expect(await submission(store, 'op-1')).not.toBeNull();
  });

  it('runs the given recovery instead of its own replay', async () => {
    const journalRecovery = vi.fn(async () => {});
    const journal = openWriteJournal('w1');
    journal.begin({ id: 'replay-1', byTable: {}, mutation: null });
    const pending = vi.spyOn(journal, 'pending');
    const { engine } = await setup('local', { journal, journalRecovery });
    await engine.start();
    expect(journalRecovery).toHaveBeenCalledTimes(1);
    expect(pending).not.toHaveBeenCalled();
  });
});

describe('background failures', () => {
  const traced = (step: string) =>
    readBootTraces()
      .current.filter((record) => record.step === step)
      .map((record) => record.detail);

  it('trace a resume that fails after a failed write, with its reason', async () => {
    const { engine, store } = await setup('local');
    await engine.start();
    vi.spyOn(store, 'write').mockRejectedValue(new WorkspaceError('download_required'));
    vi.spyOn(engine.storage, 'changeCounter').mockRejectedValue(new WorkspaceError('workspace_being_removed'));
    expect(await reasonOf(engine.mutate(create({ id: 'a1', title: 'one' })))).toBe('download_required');
    await vi.waitFor(() => expect(traced('engine:resumeFailed')).toEqual([{ after: 'idle', reason: 'WorkspaceError: workspace_being_removed' }]));
  });

  it('trace a journal entry the replay could not write, which stays for the next start', async () => {
    const journal = openWriteJournal('w1');
    journal.begin({ id: 'replay-1', byTable: { goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1' } }] }, mutation: null });
    const { engine } = await setup('bound', { journal });
    await engine.start();
    expect(traced('engine:journalReplayFailed')).toEqual([{ reason: 'WorkspaceError: domain_command_required' }]);
    expect((await journal.pending()).map((item) => item.attempts)).toEqual([1]);
  });
});

describe('submitCapture', () => {
  it('hands the submission to commitCapture and shows the new action', async () => {
    const { engineOn, store } = await setup('local');
    const commitCapture = vi.fn(async (submission: CaptureSubmission) => {
      await engineStorageOf(store).applyLocal(
        'actions',
        [{ type: 'upsert', key: `actions/${submission.actionId}`, doc: { id: submission.actionId } }],
        submission.id,
      );
      return submission.actionId;
    });
    const withCapture = engineOn(store, { commitCapture });
    await withCapture.start();
    const submission = { id: 's1', actionId: 'a9' } as CaptureSubmission;
    expect(await withCapture.submitCapture(submission)).toBe('a9');
    expect(commitCapture).toHaveBeenCalledWith(submission);
    expect(actions(withCapture)).toEqual([{ id: 'a9' }]);
  });

  it('refuses without a capture service', async () => {
    const { engine } = await setup();
    expect(await reasonOf(engine.submitCapture({ id: 's1' } as CaptureSubmission))).toBe('capture_unavailable');
  });
});

describe('cross-tab', () => {
  it('tells other tabs of its writes, which then read storage again', async () => {
    const { engineOn, store, open } = await setup('local', { crossTab: true });
    const first = engineOn(store);
    const second = engineOn(open());
    await first.start();
    await second.start();
    await first.mutate(create({ id: 'a1', title: 'one' }));
    await vi.waitFor(() => expect(actions(second)).toEqual([{ id: 'a1', title: 'one' }]));
    first.stop();
    second.stop();
  });
});
