import { describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import type { WorkspaceRow } from '../../engine/record-key';
import type { RowOp } from '../../engine/row-op';
import { SYNCED_TABLES } from '../../engine/workspace-tables';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { reasonOf } from '../../testing/unit/rejection-of';
import { putWrite, type WorkspaceBackend, type WorkspaceBucket } from '../backend/workspace-backend';
import { snapshotCheckpointKey, snapshotPageKey, SNAPSHOT_TRANSFER_PROTOCOL } from '../canonical/transfer-staging';
import { prepareDelivery } from '../delivery/delivery';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { pending } from '../outbox/local-write';
import { readHydration } from '../projection/workspace-hydration';
import type { OutboxEntry } from '../outbox/outbox-entry';
import type { RejectedRecord } from '../rejections/rejected-writes';
import { metaWrite } from '../workspace-meta';
import {
  activatePublication,
  beginPublication,
  cancelPublication,
  keepDamagedPublicationLocal,
  publication,
  publicationDamaged,
  savePublicationOutcome,
  savePublicationRejection,
  type PublicationResult,
} from './workspace-publication';

const AT = '2026-03-01T10:00:00.000Z';
const ACCOUNT = 'account-1';
const VAULT = { id: 'vault-1', incarnation: 'inc-1' };
const op = (letter: string) => `00000000-0000-4000-8000-00000000000${letter}`;

const upsert = (key: string, doc: Record<string, unknown>): Record<string, RowOp[]> => ({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc }] });
const edit = (id: string, action: string, args: MutationRecord['args']): MutationRecord => ({ id, action, args, clientMutatedAt: AT });

async function localWorkspace(rows: [string, WorkspaceRow][] = []) {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize();
  for (const [key, row] of rows) await store.write(upsert(key, row));
  store.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  return { store, backend: store.database };
}

const bucket = async (backend: WorkspaceBackend, name: WorkspaceBucket) =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;

/** A flat-v1 snapshot of the vault at `seq` holding the rows, each at revision 1. */
function vaultSnapshot(seq: number, rows: [string, WorkspaceRow][]) {
  const data: Record<string, WorkspaceRow[]> = Object.fromEntries(SYNCED_TABLES.map((table) => [table, []]));
  for (const [key, row] of rows) data[key.split('/')[0]!]!.push(row);
  const revisions = rows.map(([key]) => {
    const [table, ...rest] = key.split('/');
    return { table, key: rest.join('/'), revision: 1, deleted: false };
  });
  return { format: 'flat-v1', protocol: 4, cutoverId: 'flat-sync-2026-10-15', cursor: { ...VAULT, seq }, data, revisions };
}

const result = (cursor: number, extra: Partial<PublicationResult> = {}): PublicationResult => ({ ...VAULT, cursor, ...extra });

async function published(store: FlatWorkspaceStore, answer: PublicationResult) {
  const request = await beginPublication(store, 'w1', ACCOUNT, 'Home');
  return { request, save: () => savePublicationOutcome(store, answer, request.operation_id) };
}

describe('beginPublication', () => {
  it('freezes the rows into one request, answered again by later attempts without a write or a notification', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const listener = vi.fn();
    store.onLocalWrite(listener);

    const first = await beginPublication(store, 'w1', ACCOUNT, 'Home');
    const counter = await counterOf(backend);
    const reads = vi.spyOn(backend, 'read');
    const second = await beginPublication(store, 'w1', ACCOUNT, 'Home');
    // The stored job is answered without reading the records it froze.
    expect(reads.mock.calls.some(([buckets]) => buckets.includes('records'))).toBe(false);
    reads.mockRestore();

    expect(second).toEqual(first);
    expect(await counterOf(backend)).toBe(counter);
    expect(Object.keys(first)).toEqual(['protocol', 'cutoverId', 'operation_id', 'name', 'snapshot']);
    expect(first).toMatchObject({ protocol: 4, cutoverId: 'flat-sync-2026-10-15', name: 'Home' });
    expect(Object.keys(first.snapshot)).toEqual(['format', 'version', 'workspaceId', 'data']);
    expect(first.snapshot).toMatchObject({ format: 'halvane-snapshot', version: 2, workspaceId: 'w1' });
    expect(first.snapshot.data.habits).toEqual([{ id: 'h1', name: 'Run' }]);
    expect(Object.keys(first.snapshot.data)).toEqual(SYNCED_TABLES);
    const job = (await publication(store))!;
    expect(job).toMatchObject({ id: first.operation_id, accountId: ACCOUNT, sourceRows: first.snapshot.data });
    expect((await store.readMetadata()).mode).toBe('publishing');
    await Promise.resolve();
    expect(listener).not.toHaveBeenCalled();
  });

  it('moves the stored job to a new generation, and refuses another account and a copy that is not local', async () => {
    const { store } = await localWorkspace();
    const request = await beginPublication(store, 'w1', ACCOUNT, 'Home');
    await store.change([], (_read, meta) => {
      meta.generation = 'generation-2';
      return [metaWrite(meta)];
    });
    expect((await beginPublication(store, 'w1', ACCOUNT, 'Home')).operation_id).toBe(request.operation_id);
    expect((await publication(store))!.generation).toBe('generation-2');
    expect(await reasonOf(beginPublication(store, 'w1', 'account-2', 'Home'))).toBe('wrong_account');

    const bound = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w2', new MemoryWorkspaceDatabase()));
    await bound.initialize({ binding: { ...VAULT, accountId: ACCOUNT }, intent: 'on', initialized: true });
    expect(await reasonOf(beginPublication(bound, 'w2', ACCOUNT, 'Home'))).toBe('already_remote_bound');
  });
});

describe('while publishing', () => {
  it('queues an edit with no base cursor, which cannot be prepared', async () => {
    const { store } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    await beginPublication(store, 'w1', ACCOUNT, 'Home');
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));

    const [entry] = await pending(store);
    expect(entry).toMatchObject({ id: op('a'), baseCursor: null });
    expect(await reasonOf(prepareDelivery(store, op('a'), null))).toBe('unknown_operation_base');
  });
});

describe('refusal and cancellation', () => {
  it('folds the queued edits back into the records of a local workspace', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const request = await beginPublication(store, 'w1', ACCOUNT, 'Home');
    const before = await store.readMetadata();
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    const listener = vi.fn();
    store.onLocalWrite(listener);

    await savePublicationRejection(store, 'vault_already_exists', request.operation_id);
    expect((await publication(store))!.rejected).toBe('vault_already_exists');
    await cancelPublication(store);
    await Promise.resolve();

    expect(listener).toHaveBeenCalledTimes(2);
    expect(await bucket(backend, 'records')).toEqual({ 'habits/h1': { id: 'h1', name: 'Walk' } });
    expect(await bucket(backend, 'outbox')).toEqual({});
    expect(await publication(store)).toBeNull();
    const meta = await store.readMetadata();
    expect(meta).toMatchObject({
      mode: 'local',
      binding: null,
      intent: 'off',
      cursor: 0,
      initialized: true,
      lease: null,
      repairRequested: false,
      pendingCount: 0,
    });
    expect(meta.generation).not.toBe(before.generation);
  });

  it.each([
    [
      'cancel before a refusal was saved',
      'publication_outcome_uncertain',
      async (store: FlatWorkspaceStore, id: string) => {
        await savePublicationOutcome(store, result(3), id);
        return cancelPublication(store);
      },
    ],
    ['cancel with nothing saved', 'publication_outcome_uncertain', (store: FlatWorkspaceStore) => cancelPublication(store)],
    [
      'a refusal after a result',
      'publication_already_applied',
      async (store: FlatWorkspaceStore, id: string) => {
        await savePublicationOutcome(store, result(3), id);
        return savePublicationRejection(store, 'invalid_name', id);
      },
    ],
    ['an empty refusal reason', 'invalid_publication_rejection', (store: FlatWorkspaceStore, id: string) => savePublicationRejection(store, '', id)],
    ['a refusal of another operation', 'stale_worker', (store: FlatWorkspaceStore) => savePublicationRejection(store, 'invalid_name', op('f'))],
    [
      'an outcome of another generation',
      'stale_worker',
      async (store: FlatWorkspaceStore, id: string) => {
        await store.change([], (_read, meta) => {
          meta.generation = 'generation-2';
          return [metaWrite(meta)];
        });
        return savePublicationOutcome(store, result(3), id);
      },
    ],
  ])('%s fails with %s and leaves the store as it was', async (_name, reason, act) => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1' }]]);
    const request = await beginPublication(store, 'w1', ACCOUNT, 'Home');
    const failure = reasonOf(act(store, request.operation_id));
    expect(await failure).toBe(reason);
    expect((await store.readMetadata()).mode).toBe('publishing');
    expect(await bucket(backend, 'records')).toEqual({ 'habits/h1': { id: 'h1' } });
  });

  it('fails with publication_missing without a job', async () => {
    const { store } = await localWorkspace();
    expect(await reasonOf(cancelPublication(store))).toBe('publication_missing');
    expect(await reasonOf(savePublicationOutcome(store, result(3), op('a')))).toBe('publication_missing');
    expect(await reasonOf(activatePublication(store, vaultSnapshot(3, [])))).toBe('publication_missing');
  });

  it('keeps a copy whose job cannot be read local with its queued edits, and no other: cancelling it stays refused', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    await beginPublication(store, 'w1', ACCOUNT, 'Home');
    // A readable job is not damaged, whatever its state.
    expect(await publicationDamaged(store)).toBe(false);
    expect(await reasonOf(keepDamagedPublicationLocal(store))).toBe('publication_not_damaged');
    await store.change(['jobs'], () => [putWrite('jobs', 'publication', { id: 'op', request: null })]);
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    expect(await publicationDamaged(store)).toBe(true);
    expect(await reasonOf(cancelPublication(store))).toBe('publication_missing');

    await keepDamagedPublicationLocal(store);
    expect(await store.readMetadata()).toMatchObject({ mode: 'local', binding: null, intent: 'off', initialized: true });
    expect(await bucket(backend, 'records')).toEqual({ 'habits/h1': { id: 'h1', name: 'Walk' } });
    expect(await bucket(backend, 'outbox')).toEqual({});
    expect(await bucket(backend, 'jobs')).toEqual({});
    expect(await publicationDamaged(store)).toBe(false);
    expect(await reasonOf(keepDamagedPublicationLocal(store))).toBe('publication_missing');
  });
});

describe('activatePublication', () => {
  it('reads the job back neither to keep the outcome nor to activate it, while this store alone wrote', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const { save } = await published(store, result(3));
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    const jobReads: string[][] = [];
    const read = backend.read.bind(backend);
    vi.spyOn(backend, 'read').mockImplementation(async (buckets) => {
      if (buckets.includes('jobs')) jobReads.push([...buckets]);
      return read(buckets);
    });
    await save();
    await activatePublication(store, vaultSnapshot(4, [['habits/h1', { id: 'h1', name: 'Run' }]]));
    expect(jobReads).toEqual([]);
    expect((await store.readMetadata()).mode).toBe('bound');
    expect(await bucket(backend, 'jobs')).toEqual({});
    expect(Object.keys(await bucket(backend, 'outbox'))).toHaveLength(1);
  });

  it('binds the copy to the new vault, rebases the queue onto the result and removes the bootstrap pages', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const { request, save } = await published(store, result(3));
    await store.write(upsert('habits/h2', { id: 'h2', name: 'New' }), edit(op('a'), 'createHabit', { id: 'h2', input: { name: 'New' } }));
    await save();
    const binding = { ...VAULT, accountId: ACCOUNT };
    const checkpoint = JSON.stringify({
      descriptor: { protocol: SNAPSHOT_TRANSFER_PROTOCOL, kind: 'snapshot', token: 't1', pages: 2, cursor: VAULT },
    });
    const { counter } = await backend.read([]);
    await backend.commit({
      expectedCounter: counter,
      writes: [
        putWrite('staging', snapshotCheckpointKey(binding), checkpoint),
        putWrite('staging', snapshotPageKey(binding, 't1', 0), '[]'),
        putWrite('staging', snapshotPageKey(binding, 't1', 1), '[]'),
      ],
    });
    const before = await store.readMetadata();

    await activatePublication(store, vaultSnapshot(4, [['habits/h1', { id: 'h1', name: 'Run' }]]));

    const meta = await store.readMetadata();
    expect(meta).toMatchObject({
      mode: 'bound',
      binding,
      intent: 'on',
      cutoverId: 'flat-sync-2026-10-15',
      cursor: 4,
      initialized: true,
      lease: null,
    });
    expect(meta.generation).not.toBe(before.generation);
    expect(await bucket(backend, 'records')).toEqual({ 'habits/h1': { id: 'h1', name: 'Run' } });
    expect(Object.keys(await bucket(backend, 'revisions'))).toEqual(['habits/h1']);
    expect(await bucket(backend, 'staging')).toEqual({});
    expect(await publication(store)).toBeNull();
    const [entry] = await pending(store);
    expect(entry).toMatchObject({ id: op('a'), baseCursor: 3, publicationId: request.operation_id, base: { 'habits/h2': null } });
  });

  it('drops a queued edit of a row the vault holds as deleted, without a rejected record', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const { save } = await published(store, result(3));
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    await save();
    const snapshot = vaultSnapshot(3, []);
    snapshot.revisions.push({ table: 'habits', key: 'h1', revision: 2, deleted: true });

    await activatePublication(store, snapshot);

    expect(await pending(store)).toEqual([]);
    expect(await bucket(backend, 'rejected')).toEqual({});
    expect((await store.readMetadata()).pendingCount).toBe(0);
  });

  it('refuses a snapshot older than the result and stays publishing', async () => {
    const { store, backend } = await localWorkspace([['habits/h1', { id: 'h1' }]]);
    const { save } = await published(store, result(5));
    await save();
    expect(await reasonOf(activatePublication(store, vaultSnapshot(4, [['habits/h1', { id: 'h1' }]])))).toBe('invalid_publication_snapshot');
    expect((await store.readMetadata()).mode).toBe('publishing');
    expect((await publication(store))!.result).toEqual(result(5));
    expect(await bucket(backend, 'records')).toEqual({ 'habits/h1': { id: 'h1' } });
  });

  const draft = { id: 'd1', document: { text: '0' }, revision_id: 'r-local' };
  const transition = { table: 'review_template_drafts', key: 'd1', field: 'revision_id', before: null, after: 'r-moved' };
  it.each([
    [
      'a CAS transition',
      { effects: { casTransitions: [transition] }, initialData: { review_template_drafts: [{ ...draft, revision_id: 'r-init' }] } },
      'r-moved',
    ],
    // Its `before` is the service's business here: a rebase reads the `after` alone.
    [
      'a CAS transition whose before is neither a text nor null',
      { effects: { casTransitions: [{ ...transition, before: 7 }] }, initialData: { review_template_drafts: [{ ...draft, revision_id: 'r-init' }] } },
      'r-moved',
    ],
    ['initialData', { initialData: { review_template_drafts: [{ ...draft, revision_id: 'r-init' }] } }, 'r-init'],
    ['nothing', {}, null],
  ])('rebases a guarded draft save onto the revision from %s', async (_name, extra, revision) => {
    const { store, backend } = await localWorkspace([['review_template_drafts/d1', draft]]);
    const { save } = await published(
      store,
      result(3, {
        revisions: [
          { table: 'review_template_drafts', key: 'd1', revision: 1, deleted: false },
          { table: 'habits', key: 'x', revision: 1, deleted: false },
        ],
        ...extra,
      }),
    );
    await store.write(
      upsert('review_template_drafts/d1', { ...draft, document: { text: '1' } }),
      edit(op('a'), 'saveReviewTemplateDraft', { id: 'd1', input: { document: { text: '1' }, expectedRevision: 'r-local' } }),
    );
    // Needs the draft save applied first; guarded, yet on nothing a revision can be found for.
    await store.write(upsert('habits/h1', { id: 'h1' }), edit(op('b'), 'createHabit', { id: 'h1', input: { expectedRevision: 'x' } }));
    const dependant = (await pending(store))[1]!;
    const { counter } = await backend.read([]);
    await backend.commit({
      expectedCounter: counter,
      writes: [putWrite('outbox', op('b'), { ...dependant, dependencies: [op('a')], requiredDependencies: [op('a')] })],
    });
    await save();

    await activatePublication(store, vaultSnapshot(3, [['review_template_drafts/d1', { ...draft, revision_id: 'r-init' }]]));

    const entries = await pending(store);
    const rejected = (await bucket(backend, 'rejected')) as Record<string, RejectedRecord>;
    if (revision === null) {
      expect(entries).toEqual([]);
      expect(Object.entries(rejected).map(([id, record]) => [id, record.reason, record.blockedBy])).toEqual([
        [op('a'), 'publication_base_unverified', undefined],
        [op('b'), 'dependency_not_applied', op('a')],
      ]);
      const jobs = await bucket(backend, 'jobs');
      expect(Object.keys(jobs)).toEqual([`rejection:${op('a')}`, `rejection:${op('b')}`]);
      // Reports of the vault the activation bound, so the runner sends them.
      expect(
        Object.values(jobs).map((job) => [
          (job as { binding: unknown }).binding,
          (job as { diagnostic: { incarnation: string } }).diagnostic.incarnation,
        ]),
      ).toEqual([
        [{ ...VAULT, accountId: ACCOUNT }, VAULT.incarnation],
        [{ ...VAULT, accountId: ACCOUNT }, VAULT.incarnation],
      ]);
      return;
    }
    expect(Object.entries(rejected).map(([id, record]) => [id, record.reason, record.blockedBy])).toEqual([
      [op('b'), 'publication_base_unverified', undefined],
    ]);
    const baseRow = { ...draft, ...('initialData' in extra ? { revision_id: 'r-init' } : {}), revision_id: revision };
    expect(entries.map((entry) => entry.id)).toEqual([op('a')]);
    const saved = entries[0] as OutboxEntry;
    expect(saved.command.input!.expectedRevision).toBe(revision);
    expect(saved.base).toEqual({ 'review_template_drafts/d1': baseRow });
    expect(saved.revisions).toEqual([{ table: 'review_template_drafts', key: 'd1', revision: 1, deleted: false }]);
  });

  it('bases an edit made after activation, before the engine read the store again, on the published state', async () => {
    const { store } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    // The engine's view, read while publishing: cursor 0 and the unpublished row.
    (await readHydration(store)).adopt();
    const { save } = await published(store, result(3));
    await save();
    await activatePublication(store, vaultSnapshot(4, [['habits/h1', { id: 'h1', name: 'Run', position: 0 }]]));

    await store.write(
      upsert('habits/h1', { id: 'h1', name: 'Walk', position: 0 }),
      edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }),
    );
    const [entry] = await pending(store);
    expect(entry).toMatchObject({ baseCursor: 4, base: { 'habits/h1': { id: 'h1', name: 'Run', position: 0 } } });
    expect(entry!.revisions).toEqual([{ table: 'habits', key: 'h1', revision: 1, deleted: false }]);
    expect(entry!.patches).toEqual([expect.objectContaining({ key: 'habits/h1', fields: { id: 'h1', name: 'Walk' }, create: false })]);
  });

  it.each([
    ['initialData', { initialData: { habits: [{ id: 'h1', name: 'Run', position: 0 }] } }, { id: 'h1', name: 'Run', position: 0 }],
    ['the source rows', {}, { id: 'h1', name: 'Run' }],
  ])('takes the base row of a queued edit from %s', async (_name, extra, base) => {
    const { store } = await localWorkspace([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const { save } = await published(store, result(3, extra));
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    await save();
    await activatePublication(store, vaultSnapshot(3, [['habits/h1', { id: 'h1', name: 'Run' }]]));
    const [entry] = await pending(store);
    expect(entry!.base).toEqual({ 'habits/h1': base });
    expect(entry!.revisions).toEqual([]);
  });
});
