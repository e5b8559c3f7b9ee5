import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { canonicalJson } from '../../lib/canonical-json';
import type { CaptureSubmission } from '../../engine/capture-submission';
import type { HydrationRead } from '../../engine/engine-storage';
import { LockRegistry, MemoryStorage, openTestWindow } from '../../testing/fakes/journal-environment';
import { recordKey, type WorkspaceRow } from '../../engine/record-key';
import { Tables } from '../../engine/tables';
import { rowEdit, WorkspaceEngine, type EngineEdit } from '../../engine/workspace-engine';
import { WorkspaceError } from '../../engine/workspace-error';
import { openWriteJournal } from '../../engine/write-journal';
import { engineStorageOf } from './flat-engine-storage';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { createLocalEngine, resumeWorkspaceStorage } from './local-engine';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { outboxEntries, type OutboxEntry } from '../outbox/outbox-entry';
import { deleteWrite, putWrite, type WorkspaceWrite } from '../backend/workspace-backend';
import { isolate } from '../rejections/rejected-writes';
import { pending } from '../outbox/local-write';
import { acquireNetworkLease, fenceNetwork, renewNetworkLease } from '../network-lease';
import { readVisibleRows } from './workspace-hydration';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };

type Mode = 'local' | 'bound' | 'publishing';

async function workspace(mode: Mode = 'bound') {
  const database = new MemoryWorkspaceDatabase();
  const open = () => new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  const store = open();
  if (mode === 'local') await store.initialize();
  else await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  if (mode === 'publishing') {
    await store.change([], (_read, meta) => {
      meta.mode = 'publishing';
      return [putWrite('meta', 'workspace', meta)];
    });
  }
  return { database, open, store, backend: store.database };
}

const revision = (key: string, deleted: boolean, number = 2) => ({
  table: key.slice(0, key.indexOf('/')),
  key: key.slice(key.indexOf('/') + 1),
  revision: number,
  deleted,
});

/** A change of the sync runner: committed through the store, as a pull is; answers what it reports. */
async function runnerChange(store: FlatWorkspaceStore, writes: WorkspaceWrite[], cursorStep = 1) {
  const before = (await store.readMetadata()).projectionCounter;
  const after = await store.change(['records', 'revisions', 'outbox'], (_read, meta) => {
    meta.cursor = (meta.cursor ?? 0) + cursorStep;
    return writes;
  });
  const keys = writes.filter((write) => write.bucket === 'records' || write.bucket === 'revisions').map((write) => write.key!);
  return { before, after, keys };
}

const stateOf = (rows: Record<string, WorkspaceRow[]>) => {
  const state = new Map<string, string>();
  for (const [table, list] of Object.entries(rows)) for (const row of list) state.set(recordKey(table, row), canonicalJson(row)!);
  return new Map([...state].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
};
const engineState = (engine: WorkspaceEngine) => stateOf(Object.fromEntries(engine.root.names.map((name) => [name, engine.root.lookup(name)!.rows])));

const create = (row: WorkspaceRow): EngineEdit =>
  rowEdit('actions', row, 'createAction', { title: row.title }, { action: 'destroyAction', args: { id: row.id } });

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('createLocalEngine', () => {
  it.each<[Mode, boolean]>([
    ['local', false],
    ['publishing', true],
    ['bound', true],
  ])('builds the engine of a %s workspace over the store', async (mode, bound) => {
    const { store } = await workspace(mode);
    const engine = await createLocalEngine('w1', store, new Tables());
    expect(engine).toBeInstanceOf(WorkspaceEngine);
    expect(engine.storage).toBe(engineStorageOf(store));
    expect(engine).toMatchObject({ mode: 'local', bound, workspaceId: 'flat-v1:w1', crossTab: true, externalRunner: true });
    expect(engine.hydrated).toBe(false);
    expect((await createLocalEngine('w1', store, new Tables(), false)).crossTab).toBe(false);
  });

  it('hydrates from the store and adopts what it shows', async () => {
    const { store } = await workspace('bound');
    await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1' }), putWrite('revisions', 'actions/a1', revision('actions/a1', false))]);
    const hydration = vi.spyOn(store, 'readHydration');
    const engine = await createLocalEngine('w1', store, new Tables(), false);
    await engine.start();
    expect(hydration).toHaveBeenCalledTimes(1);
    expect(engine.root.table('actions').rows).toEqual([{ id: 'a1' }]);
    expect(store.view?.rows).toEqual(new Map([['actions/a1', { id: 'a1' }]]));
  });

  it('refuses an edit the journal cannot keep with "draft_storage_failed"', async () => {
    const { store, backend } = await workspace('local');
    const full = new MemoryStorage();
    full.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    const journal = openWriteJournal('w1', openTestWindow(new LockRegistry(), { localStorage: () => full }).environment);
    const engine = await createLocalEngine('w1', store, new Tables(), false, journal);
    await engine.start();
    const counter = (await backend.read([])).counter;
    await expect(engine.mutate(create({ id: 'a1', title: 'x' }))).rejects.toEqual(new WorkspaceError('draft_storage_failed'));
    expect(engine.root.table('actions').size).toBe(0);
    expect((await backend.read([])).counter).toBe(counter);
  });

  it('submits a capture through the store and shows the action it created', async () => {
    const { store } = await workspace('bound');
    await runnerChange(store, [putWrite('records', 'people/p1', { id: 'p1' })]);
    const engine = await createLocalEngine('w1', store, new Tables(), false);
    await engine.start();
    const submission: CaptureSubmission = {
      id: 's1',
      actionId: 'a9',
      title: '  Call back ',
      deadline: null,
      important: false,
      weekly: false,
      assigneeIds: ['p1'],
      commandIds: [],
      createdAt: '2026-03-01T10:00:00.000Z',
    };
    expect(await engine.submitCapture(submission)).toBe('a9');
    expect(engine.root.table('actions').get('a9')).toMatchObject({ id: 'a9', title: 'Call back' });
    expect(engine.root.join('action_assignees').has('a9', 'p1')).toBe(true);
    expect(await engine.submitCapture(submission)).toBe('a9');
    expect(await pending(store)).toHaveLength(1);
  });
});

describe('resumeWorkspaceStorage', () => {
  async function running() {
    const context = await workspace('bound');
    await runnerChange(context.store, [
      putWrite('records', 'actions/a1', { id: 'a1', title: 'one' }),
      putWrite('records', 'actions/a2', { id: 'a2', title: 'two' }),
      putWrite('revisions', 'actions/a1', revision('actions/a1', false)),
      putWrite('revisions', 'actions/a2', revision('actions/a2', false)),
    ]);
    const engine = await createLocalEngine('w1', context.store, new Tables(), false);
    await engine.start();
    const hydration = vi.spyOn(context.store, 'readHydration');
    return { ...context, engine, hydration };
  }

  it('applies only the changed keys when the engine showed the state before', async () => {
    const { store, engine, hydration } = await running();
    const untouched = engine.root.table('actions').get('a2');
    const change = await runnerChange(
      store,
      [
        putWrite('records', 'actions/a1', { id: 'a1', title: 'from the service' }),
        deleteWrite('records', 'goals/none'),
        putWrite('records', 'action_tags/a1/t1', { action_id: 'a1', tag_id: 't1' }),
      ],
      5,
    );
    await resumeWorkspaceStorage(engine, change.keys, change.before, change.after);

    expect(hydration).not.toHaveBeenCalled();
    expect(engine.root.table('actions').get('a1')).toEqual({ id: 'a1', title: 'from the service' });
    expect(engine.root.table('actions').get('a2')).toBe(untouched);
    expect(engine.root.join('action_tags').has('a1', 't1')).toBe(true);
    expect(store.view!.cursor).toBe(6);
    expect(store.view!.rows.get('actions/a1')).toEqual({ id: 'a1', title: 'from the service' });
    // The engine now stands at the runner's counter: the next change is adopted too.
    const next = await runnerChange(store, [deleteWrite('records', 'action_tags/a1/t1')]);
    await resumeWorkspaceStorage(engine, next.keys, next.before, next.after);
    expect(hydration).not.toHaveBeenCalled();
    expect(engine.root.join('action_tags').size).toBe(0);
  });

  it('deletes a row the service deleted and drops the undo steps that touch it', async () => {
    const { store, engine, hydration } = await running();
    await engine.mutate(
      rowEdit('actions', { id: 'a1', title: 'mine' }, 'updateAction', { title: 'mine' }, { action: 'updateAction', args: { id: 'a1', input: {} } }),
    );
    await engine.mutate(
      rowEdit(
        'actions',
        { id: 'a2', title: 'mine too' },
        'updateAction',
        { title: 'mine too' },
        { action: 'updateAction', args: { id: 'a2', input: {} } },
      ),
    );
    const change = await runnerChange(store, [
      deleteWrite('records', 'actions/a1'),
      putWrite('revisions', 'actions/a1', revision('actions/a1', true, 3)),
    ]);
    await resumeWorkspaceStorage(engine, change.keys, change.before, change.after);
    expect(hydration).not.toHaveBeenCalled();
    expect(engine.root.table('actions').has('a1')).toBe(false);
    expect(engine.root.table('actions').get('a2')).toEqual({ id: 'a2', title: 'mine too' });
    await engine.undo();
    expect(engine.undoLog.canUndo).toBe(false);
    expect(engine.root.table('actions').get('a2')).toEqual({ id: 'a2', title: 'two' });
  });

  it("hydrates in full when another commit came after the runner's", async () => {
    const { store, open, engine, hydration } = await running();
    const change = await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1', title: 'first' })]);
    await runnerChange(open(), [putWrite('records', 'actions/a2', { id: 'a2', title: 'second' })]);
    await resumeWorkspaceStorage(engine, change.keys, change.before, change.after);
    expect(hydration).toHaveBeenCalledTimes(1);
    expect(engine.root.table('actions').rows).toEqual([
      { id: 'a1', title: 'first' },
      { id: 'a2', title: 'second' },
    ]);
  });

  it('hydrates in full when the engine refuses the change', async () => {
    const { store, engine, hydration } = await running();
    const missed = await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1', title: 'missed' })]);
    const change = await runnerChange(store, [putWrite('records', 'actions/a2', { id: 'a2', title: 'later' })]);
    // The engine never saw the state before this change.
    await resumeWorkspaceStorage(engine, change.keys, change.before, change.after);
    expect(hydration).toHaveBeenCalledTimes(1);
    expect(engine.root.table('actions').get('a1')).toEqual({ id: 'a1', title: 'missed' });
    // Reported late, the earlier change finds the engine past it and up to date.
    await resumeWorkspaceStorage(engine, missed.keys, missed.before, missed.after);
    expect(hydration).toHaveBeenCalledTimes(1);
  });

  it('resumes without keys or without the counter before', async () => {
    const { store, engine, hydration } = await running();
    await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1', title: 'x' })]);
    await resumeWorkspaceStorage(engine);
    expect(hydration).toHaveBeenCalledTimes(1);
    await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1', title: 'y' })]);
    await resumeWorkspaceStorage(engine, ['actions/a1']);
    expect(hydration).toHaveBeenCalledTimes(2);
    expect(engine.root.table('actions').get('a1')).toEqual({ id: 'a1', title: 'y' });
  });

  it('resumes an engine it did not build', async () => {
    const { store } = await workspace('local');
    const engine = new WorkspaceEngine({
      storage: engineStorageOf(store),
      root: new Tables(),
      mode: 'local',
      bound: false,
      workspaceId: 'flat-v1:w1',
      crossTab: false,
      externalRunner: true,
      journalLocalCommands: false,
      retainFailedJournalWrites: false,
      coherentHydration: () => store.readHydration(),
    });
    const resume = vi.spyOn(engine, 'resume');
    await resumeWorkspaceStorage(engine, ['actions/a1'], 0, 1);
    expect(resume).toHaveBeenCalledTimes(1);
  });
});

describe('commits that change no row', () => {
  it.each<[string, (store: FlatWorkspaceStore) => Promise<unknown>]>([
    ['a lease renewal', async (store) => renewNetworkLease(store, (await acquireNetworkLease(store, 'runner-1', 1_000))!, 2_000)],
    ['a generation bump', (store) => fenceNetwork(store)],
  ])('%s between edits and pulls leaves the engine on partial refreshes', async (_case, metaOnly) => {
    const context = await workspace('bound');
    const { store } = context;
    await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1', title: 'one' })]);
    const engine = await createLocalEngine('w1', store, new Tables(), false);
    await engine.start();
    const hydration = vi.spyOn(store, 'readHydration');

    await metaOnly(store);
    await engine.mutate(rowEdit('actions', { id: 'a2', title: 'mine' }, 'createAction', { title: 'mine' }));
    await engine.resume();
    await metaOnly(context.open());
    const change = await runnerChange(store, [putWrite('records', 'actions/a1', { id: 'a1', title: 'from the service' })]);
    await resumeWorkspaceStorage(engine, change.keys, change.before, change.after);

    expect(hydration).not.toHaveBeenCalled();
    expect(engine.root.table('actions').rows).toEqual([
      { id: 'a1', title: 'from the service' },
      { id: 'a2', title: 'mine' },
    ]);
  });
});

describe('a row taken off and put back while both edits are queued', () => {
  it('is shown by the projection, a hydration and the engine, and both edits are sent as they were', async () => {
    const { store, open } = await workspace('bound');
    const tag = { action_id: 'a1', tag_id: 't1' };
    await runnerChange(store, [
      putWrite('records', 'actions/a1', { id: 'a1', title: 'one' }),
      putWrite('records', 'action_tags/a1/t1', tag),
      putWrite('revisions', 'action_tags/a1/t1', revision('action_tags/a1/t1', false)),
    ]);
    const engine = await createLocalEngine('w1', store, new Tables(), false);
    await engine.start();
    const byTable = (type: 'upsert' | 'delete') => ({ action_tags: [{ type, key: 'action_tags/a1/t1', doc: tag }] });
    await engine.mutate({
      action: 'removeTagFromAction',
      args: { id: 'a1', input: { tagId: 't1' } },
      byTable: byTable('delete'),
      inverse: { action: 'addTagToAction', args: { id: 'a1', input: { tagId: 't1' } } },
    });
    expect(engine.root.join('action_tags').has('a1', 't1')).toBe(false);
    await engine.mutate({ action: 'addTagToAction', args: { id: 'a1', input: { tagId: 't1' } }, byTable: byTable('upsert') });

    const entries = await pending(store);
    expect(entries.map((entry) => [entry.command.action, entry.patches[0]!.type, entry.patches[0]!.create])).toEqual([
      ['remove_tag_from_action', 'delete', false],
      ['add_tag_to_action', 'upsert', false],
    ]);
    expect((await readVisibleRows(store)).action_tags).toEqual([tag]);
    expect((await open().readHydration()).rows.action_tags).toEqual([tag]);
    await engine.hydrate();
    expect(engine.root.join('action_tags').rows).toEqual([tag]);
  });
});

describe('the write journal across a crash', () => {
  // One run of the app: a fresh session storage and window lock, the same
  // profile's local storage and the same workspace database.
  async function appRun(database: MemoryWorkspaceDatabase, registry: LockRegistry) {
    const window = openTestWindow(registry);
    const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
    const journal = openWriteJournal('w1', window.environment);
    const engine = await createLocalEngine('w1', store, new Tables(), false, journal);
    const write = vi.spyOn(store, 'write');
    return { store, journal, engine, write, quit: () => window.locks.close() };
  }

  async function boundDatabase() {
    const database = new MemoryWorkspaceDatabase();
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize({ binding: BINDING, intent: 'on', initialized: true });
    return database;
  }

  const journalKeys = () => Object.keys(localStorage).filter((key) => key.startsWith('kest.flat-v1.journal.w1.'));

  it('replays a write cut off between its commit and the drop of its entry once, and it lands once', async () => {
    const database = await boundDatabase();
    const registry = new LockRegistry();
    const first = await appRun(database, registry);
    await first.engine.start();
    // The process dies after the store's commit, before the journal entry is dropped.
    vi.spyOn(first.journal, 'commit').mockImplementation(() => {});
    await first.engine.mutate(create({ id: 'a1', title: 'survives' }));
    const [entry] = await pending(first.store);
    expect(journalKeys()).toHaveLength(1);
    expect((await first.journal.pending())[0]!.entry.id).toBe(entry!.id);
    // The runner had sent it before the crash.
    const sent: OutboxEntry = { ...entry!, status: 'sent', request: { operation_id: entry!.id }, hash: 'b'.repeat(64) };
    await first.store.change(['outbox'], () => [putWrite('outbox', sent.id, sent)]);
    first.quit();

    const second = await appRun(database, registry);
    const counter = (await second.store.database.read([])).counter;
    await second.engine.start();
    expect(second.write).toHaveBeenCalledTimes(1);
    expect(second.write.mock.calls[0]![2]).toEqual({ replayId: entry!.id });
    expect((await second.store.database.read([])).counter).toBe(counter);
    expect(await pending(second.store)).toEqual([sent]);
    expect(journalKeys()).toEqual([]);
    expect(second.engine.root.table('actions').rows).toEqual([{ id: 'a1', title: 'survives' }]);
    second.quit();

    const third = await appRun(database, registry);
    await third.engine.start();
    expect(third.write).not.toHaveBeenCalled();
  });

  it('replays a write that never reached storage once, and it lands once', async () => {
    const database = await boundDatabase();
    const registry = new LockRegistry();
    const first = await appRun(database, registry);
    await first.engine.start();
    // The process dies after journaling, before the store is touched.
    vi.spyOn(first.store, 'write').mockImplementation(() => new Promise<never>(() => {}));
    void first.engine.mutate(create({ id: 'a1', title: 'kept' }));
    first.engine.applyRows({ goals: [{ type: 'upsert', key: 'goals/g1', doc: { id: 'g1' } }] }, 'replay-g1').catch(() => {});
    expect(journalKeys()).toHaveLength(2);
    first.quit();

    const second = await appRun(database, registry);
    await second.engine.start();
    // The write without an edit is refused by a bound workspace and stays for another try.
    expect(second.write).toHaveBeenCalledTimes(2);
    const entries = await pending(second.store);
    expect(entries.map((entry) => entry.patches.map((patch) => patch.key))).toEqual([['actions/a1']]);
    expect(second.engine.root.table('actions').rows).toEqual([{ id: 'a1', title: 'kept' }]);
    const left = await second.journal.pending();
    expect(left.map((item) => [item.entry.id, item.attempts])).toEqual([['replay-g1', 1]]);
    second.quit();

    const third = await appRun(database, registry);
    await third.engine.start();
    expect(third.write).toHaveBeenCalledTimes(1);
    expect(await pending(third.store)).toHaveLength(1);
  });

  it("replays a local workspace's write once, in the order the writes were made", async () => {
    const database = new MemoryWorkspaceDatabase();
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize();
    const registry = new LockRegistry();
    const first = await appRun(database, registry);
    await first.engine.start();
    vi.spyOn(first.journal, 'commit').mockImplementation(() => {});
    await first.engine.mutate(create({ id: 'a1', title: 'one' }));
    await first.engine.mutate(rowEdit('actions', { id: 'a1', title: 'two' }, 'updateAction', { title: 'two' }));
    first.quit();

    const second = await appRun(database, registry);
    const counter = (await second.store.database.read([])).counter;
    await second.engine.start();
    expect(second.write).toHaveBeenCalledTimes(2);
    expect((await second.store.database.read([])).counter).toBe(counter);
    expect(second.engine.root.table('actions').rows).toEqual([{ id: 'a1', title: 'two' }]);
  });

  it('leaves the entries of a window that is still open to that window', async () => {
    const database = await boundDatabase();
    const registry = new LockRegistry();
    const first = await appRun(database, registry);
    await first.engine.start();
    vi.spyOn(first.store, 'write').mockImplementation(() => new Promise<never>(() => {}));
    void first.engine.mutate(create({ id: 'a1', title: 'in flight' }));

    const second = await appRun(database, registry);
    await second.engine.start();
    expect(second.write).not.toHaveBeenCalled();
    expect(journalKeys()).toHaveLength(1);
  });
});

// Random runs of local edits, undo and redo, and runner changes (pulls,
// retired and isolated entries, late reports, edits racing a pull). After
// every step the engine's incrementally kept tables must equal a hydration
// built from scratch, and the adopted view must equal the store's buckets.
describe('incremental refresh against a rebuild', () => {
  const SEEDS =
    process.env.ENGINE_FUZZ_SEED !== undefined ? [Number(process.env.ENGINE_FUZZ_SEED)] : Array.from({ length: 30 }, (_, index) => index + 1);
  const tally = { adopted: 0, refused: 0 };

  function random(seed: number) {
    let state = seed >>> 0;
    const next = () => {
      state = (state + 0x6d2b79f5) >>> 0;
      let value = state;
      value = Math.imul(value ^ (value >>> 15), value | 1);
      value ^= value + Math.imul(value ^ (value >>> 7), value | 61);
      return ((value ^ (value >>> 14)) >>> 0) / 4_294_967_296;
    };
    const below = (count: number) => Math.floor(next() * count);
    const pick = <T>(items: readonly T[]): T | undefined => (items.length === 0 ? undefined : items[below(items.length)]);
    return { next, below, pick };
  }

  async function checkConsistent(engine: WorkspaceEngine, store: FlatWorkspaceStore, rebuild: FlatWorkspaceStore, step: string) {
    const fresh: HydrationRead = await rebuild.readHydration();
    expect(engineState(engine), `tables after ${step}`).toEqual(stateOf(fresh.rows));
    const read = await store.database.read(['meta', 'records', 'revisions', 'outbox']);
    const entries = (bucket: 'records' | 'revisions') => new Map(read.buckets[bucket]!.map((stored) => [stored.key, canonicalJson(stored.value)]));
    const viewed = (map: Map<string, unknown>) => new Map([...map].map(([key, value]) => [key, canonicalJson(value)]));
    expect(viewed(store.view!.rows), `view rows after ${step}`).toEqual(entries('records'));
    expect(viewed(store.view!.revisions), `view revisions after ${step}`).toEqual(entries('revisions'));
    expect(new Set(store.visibleIds), `visible ids after ${step}`).toEqual(new Set(outboxEntries(read).map((entry) => entry.id)));
  }

  it.each(SEEDS)('seed %i', async (seed) => {
    const { store, open } = await workspace('bound');
    const rebuild = open();
    const rand = random(seed);
    let fresh = 0;
    const newId = (prefix: string) => `${prefix}${seed}-${fresh++}`;
    const seeded: WorkspaceWrite[] = [];
    for (let index = 0; index < 4; index++) {
      seeded.push(putWrite('records', `actions/a${index}`, { id: `a${index}`, title: `t${index}` }));
      seeded.push(putWrite('revisions', `actions/a${index}`, revision(`actions/a${index}`, false)));
    }
    seeded.push(putWrite('records', 'action_tags/a0/t0', { action_id: 'a0', tag_id: 't0' }));
    await runnerChange(store, seeded);
    const engine = await createLocalEngine('w1', store, new Tables(), false);
    await engine.start();
    const adopt = engine.adoptExternalProjection.bind(engine);
    vi.spyOn(engine, 'adoptExternalProjection').mockImplementation((before, after, apply) => {
      const adopted = adopt(before, after, apply);
      tally[adopted ? 'adopted' : 'refused'] += 1;
      return adopted;
    });

    const visibleActions = () => engine.root.table('actions').rows;
    const localEdit = (): EngineEdit | null => {
      const choice = rand.below(5);
      const row = rand.pick(visibleActions());
      if (choice === 0 || row === undefined) return create({ id: newId('n'), title: `new ${rand.below(100)}` });
      if (choice === 1) {
        return {
          action: 'destroyAction',
          args: { id: row.id },
          byTable: { actions: [{ type: 'delete', key: recordKey('actions', row), doc: row }] },
          inverse: { action: 'createAction', args: { id: row.id, input: { title: row.title } } },
        };
      }
      if (choice === 2) {
        const doc = { action_id: row.id as string, tag_id: newId('t') };
        return {
          action: 'addTagToAction',
          args: { id: row.id, input: { tagId: doc.tag_id } },
          byTable: { action_tags: [{ type: 'upsert', key: recordKey('action_tags', doc), doc }] },
          inverse: { action: 'removeTagFromAction', args: { id: row.id, input: { tagId: doc.tag_id } } },
        };
      }
      if (choice === 3) {
        const tag = rand.pick(engine.root.join('action_tags').rows);
        if (tag !== undefined) {
          return {
            action: 'removeTagFromAction',
            args: { id: tag.action_id, input: { tagId: tag.tag_id } },
            byTable: { action_tags: [{ type: 'delete', key: recordKey('action_tags', tag), doc: tag }] },
          };
        }
      }
      const title = `edit ${rand.below(1000)}`;
      return rowEdit(
        'actions',
        { ...row, title },
        'updateAction',
        { title },
        { action: 'updateAction', args: { id: row.id, input: { title: row.title } } },
      );
    };

    // A pull: the service changed rows (some of them the queue's), or
    // applied the oldest queued entry and retired it.
    const pull = async (): Promise<WorkspaceWrite[]> => {
      const read = await store.database.read(['records', 'outbox']);
      const records = new Map(read.buckets.records!.map((stored) => [stored.key, stored.value as WorkspaceRow]));
      const oldest = outboxEntries(read)[0];
      if (oldest !== undefined && rand.below(3) === 0) {
        const writes: WorkspaceWrite[] = [deleteWrite('outbox', oldest.id)];
        for (const patch of oldest.patches) {
          if (patch.type === 'delete') writes.push(deleteWrite('records', patch.key), putWrite('revisions', patch.key, revision(patch.key, true, 9)));
          else
            writes.push(
              putWrite('records', patch.key, { ...records.get(patch.key), ...patch.fields }),
              putWrite('revisions', patch.key, revision(patch.key, false, 9)),
            );
        }
        return writes;
      }
      const keys = [...records.keys(), ...outboxEntries(read).flatMap((entry) => entry.patches.map((patch) => patch.key))].filter((key) =>
        key.startsWith('actions/'),
      );
      const key = rand.pick(keys) ?? `actions/${newId('s')}`;
      const id = key.slice('actions/'.length);
      if (rand.below(3) === 0) return [deleteWrite('records', key), putWrite('revisions', key, revision(key, true, 5))];
      return [putWrite('records', key, { id, title: `service ${rand.below(100)}` }), putWrite('revisions', key, revision(key, false, 5))];
    };
    const keysOf = (writes: WorkspaceWrite[]) => writes.filter((write) => write.bucket !== 'outbox').map((write) => write.key!);

    const run = async (step: number) => {
      const kind = rand.below(10);
      if (kind <= 3) {
        const edit = localEdit();
        if (edit !== null) await engine.mutate(edit);
        return 'a local edit';
      }
      if (kind === 4) {
        await (rand.below(2) === 0 ? engine.undo() : engine.redo());
        return 'an undo or redo';
      }
      if (kind <= 6) {
        const writes = await pull();
        const change = await runnerChange(store, writes);
        await resumeWorkspaceStorage(engine, keysOf(writes), change.before, change.after);
        return 'a pull';
      }
      if (kind === 7) {
        const before = outboxEntries(await store.database.read(['outbox']));
        const victim = rand.pick(before);
        if (victim === undefined) return 'nothing to isolate';
        const counterBefore = (await store.readMetadata()).projectionCounter;
        await isolate(store, victim.id, 'action_rejected', null, rand.below(2) === 0);
        const after = (await store.readMetadata()).projectionCounter;
        const left = new Set(outboxEntries(await store.database.read(['outbox'])).map((entry) => entry.id));
        const moved = before.filter((entry) => !left.has(entry.id));
        await resumeWorkspaceStorage(
          engine,
          moved.flatMap((entry) => entry.patches.map((patch) => patch.key)),
          counterBefore,
          after,
        );
        return 'an isolation';
      }
      if (kind === 8) {
        // Two pulls, reported late and in order: the first finds a newer counter.
        const first = await pull();
        const firstChange = await runnerChange(store, first);
        const second = await pull();
        const secondChange = await runnerChange(open(), second);
        await resumeWorkspaceStorage(engine, keysOf(first), firstChange.before, firstChange.after);
        await resumeWorkspaceStorage(engine, keysOf(second), secondChange.before, secondChange.after);
        return 'two late reports';
      }
      // An edit racing a pull: the pull is reported while the edit is in flight.
      const edit = localEdit();
      const landed = edit === null ? Promise.resolve() : engine.mutate(edit);
      const writes = await pull();
      const change = await runnerChange(open(), writes);
      await resumeWorkspaceStorage(engine, keysOf(writes), change.before, change.after);
      await landed;
      // Nobody resumes the engine: it reads storage again on its own once the edit has landed.
      await vi.waitFor(() => checkConsistent(engine, store, rebuild, 'an edit racing a pull'));
      return `an edit racing a pull (step ${step})`;
    };

    for (let step = 0; step < 40; step++) {
      const name = await run(step);
      try {
        await checkConsistent(engine, store, rebuild, name);
      } catch (error) {
        throw new Error(`seed ${seed} failed at step ${step} (${name}); rerun with ENGINE_FUZZ_SEED=${seed}\n${(error as Error).message}`);
      }
    }
  });

  it('took both the partial refresh and its fallback across the seeds', () => {
    expect(tally.adopted).toBeGreaterThan(0);
    expect(tally.refused).toBeGreaterThan(0);
  });
});
