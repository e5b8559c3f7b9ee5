import { describe, expect, it } from 'vitest';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import type { CaptureSubmission } from '../../engine/capture-submission';
import { commitCapture, MAX_CAPTURE_ASSIGNEES } from './capture-commit';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { putWrite, type WorkspaceBackend, type WorkspaceWrite } from '../backend/workspace-backend';
import { reasonOf } from '../../testing/unit/rejection-of';
import { pending, submission as replayRecord } from './local-write';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const CREATED = '2026-03-01T10:00:00.000Z';

async function workspace(mode: 'local' | 'bound' = 'bound', people: string[] = ['p1', 'p2']) {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize(mode === 'bound' ? { binding: BINDING, intent: 'on', initialized: true } : {});
  await commitDirect(
    store.database,
    people.map((id) => putWrite('records', `people/${id}`, { id, name: id, deleted_at: null })),
  );
  return { store, backend: store.database };
}

async function commitDirect(backend: WorkspaceBackend, writes: WorkspaceWrite[]) {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes });
}

const capture = (change: Partial<CaptureSubmission> = {}): CaptureSubmission => ({
  id: 'sub-1',
  actionId: 'act-1',
  title: '  Call the plumber ',
  deadline: '2026-03-04',
  important: true,
  weekly: false,
  assigneeIds: ['p1', 'p2'],
  commandIds: ['c1', 'c2', 'c3'],
  createdAt: CREATED,
  ...change,
});

const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;

describe('commitCapture', () => {
  it('queues the action and its assignments as one group of commands', async () => {
    const { store } = await workspace();
    const submission = capture();
    expect(await commitCapture(store, submission)).toBe('act-1');
    const [entry] = await pending(store);
    const action = {
      id: 'act-1',
      title: 'Call the plumber',
      done: false,
      important: true,
      weekly: false,
      deadline: '2026-03-04',
      kest_block_id: null,
      category_id: null,
      parent_action_id: null,
      sort_order: 0,
      kanban_column_id: null,
      kanban_sort_order: 0,
    };
    const create = {
      action: 'create_action',
      input: {
        title: 'Call the plumber',
        important: true,
        weekly: false,
        deadline: '2026-03-04',
        sortOrder: 0,
        id: 'act-1',
        clientMutatedAt: CREATED,
      },
    };
    expect(entry).toMatchObject({
      id: 'sub-1',
      mutation: {
        id: 'sub-1',
        action: 'createAction',
        args: {
          id: 'act-1',
          input: { title: 'Call the plumber', important: true, weekly: false, deadline: '2026-03-04', sortOrder: 0 },
          clientMutatedAt: CREATED,
        },
        clientMutatedAt: CREATED,
      },
      command: create,
      commands: [
        create,
        { action: 'add_assignee_to_action', identity: 'act-1', input: { personId: 'p1', clientMutatedAt: CREATED } },
        { action: 'add_assignee_to_action', identity: 'act-1', input: { personId: 'p2', clientMutatedAt: CREATED } },
      ],
      authored: { at: CREATED },
      byTable: {
        actions: [{ type: 'upsert', key: 'actions/act-1', doc: action }],
        action_assignees: [
          { type: 'upsert', key: 'action_assignees/act-1/p1', doc: { action_id: 'act-1', person_id: 'p1' } },
          { type: 'upsert', key: 'action_assignees/act-1/p2', doc: { action_id: 'act-1', person_id: 'p2' } },
        ],
      },
      patches: [
        { key: 'actions/act-1', create: true, fields: action },
        { key: 'action_assignees/act-1/p1', create: true, fields: { action_id: 'act-1', person_id: 'p1' } },
        { key: 'action_assignees/act-1/p2', create: true, fields: { action_id: 'act-1', person_id: 'p2' } },
      ],
    });
    expect(await replayRecord(store, 'sub-1')).toEqual({ hash: wireCommandDigest(submission), actionId: 'act-1', operationId: 'sub-1' });
  });

  it('writes the rows straight into records in a local workspace', async () => {
    const { store, backend } = await workspace('local');
    await commitCapture(store, capture({ assigneeIds: [] }));
    const records = (await backend.read(['records'])).buckets.records!.map((entry) => entry.key);
    expect(records).toEqual(['actions/act-1', 'people/p1', 'people/p2']);
    expect(await replayRecord(store, 'sub-1')).toMatchObject({ actionId: 'act-1', operationId: null });
  });

  it('answers the same action id for the same capture made twice, writing nothing the second time', async () => {
    const { store, backend } = await workspace();
    await commitCapture(store, capture());
    const counter = await counterOf(backend);
    expect(await commitCapture(store, capture())).toBe('act-1');
    expect(await counterOf(backend)).toBe(counter);
    expect(await pending(store)).toHaveLength(1);
  });

  it('refuses another capture under a used submission id', async () => {
    const { store, backend } = await workspace();
    await commitCapture(store, capture());
    const counter = await counterOf(backend);
    expect(await reasonOf(commitCapture(store, capture({ title: 'Something else' })))).toBe('submission_identity_collision');
    expect(await counterOf(backend)).toBe(counter);
  });

  it('accepts 99 assignees', async () => {
    const ids = Array.from({ length: MAX_CAPTURE_ASSIGNEES }, (_, index) => `p${index}`);
    const { store } = await workspace('bound', ids);
    await commitCapture(store, capture({ assigneeIds: ids }));
    expect((await pending(store))[0]!.commands).toHaveLength(100);
  });

  it.each<[string, Partial<Record<keyof CaptureSubmission, unknown>>]>([
    ['100 assignees', { assigneeIds: Array.from({ length: 100 }, (_, index) => `p${index}`) }],
    ['an assignee named twice', { assigneeIds: ['p1', 'p2', 'p1'] }],
    ['a blank title', { title: ' \n\t ' }],
    ['an empty title', { title: '' }],
    ['a title that is no text', { title: 7 }],
    ['no id', { id: undefined }],
    ['an empty action id', { actionId: '' }],
    ['assignees that are no list', { assigneeIds: 'p1' }],
  ])('refuses a capture with %s as invalid_capture before reading anything', async (_case, change) => {
    const { store, backend } = await workspace();
    const read = backend.read.bind(backend);
    let reads = 0;
    backend.read = (buckets) => {
      reads += 1;
      return read(buckets);
    };
    expect(await reasonOf(commitCapture(store, capture(change as Partial<CaptureSubmission>)))).toBe('invalid_capture');
    expect(reads).toBe(0);
  });

  it.each<[string, WorkspaceWrite[]]>([
    ['unknown', []],
    ['deleted on the service', [putWrite('records', 'people/p3', { id: 'p3', deleted_at: '2026-02-01T00:00:00Z' })]],
  ])('refuses an assignee who is %s', async (_case, writes) => {
    const { store, backend } = await workspace();
    await commitDirect(backend, writes);
    const counter = await counterOf(backend);
    expect(await reasonOf(commitCapture(store, capture({ assigneeIds: ['p1', 'p3'] })))).toBe('missing_capture_assignee');
    expect(await counterOf(backend)).toBe(counter);
  });

  it('follows the projection for assignees: a queued new person counts, a queued removal does not', async () => {
    const { store } = await workspace();
    await store.write(
      { people: [{ type: 'upsert', key: 'people/p3', doc: { id: 'p3' } }] },
      {
        id: 'op-1',
        action: 'createPerson',
        args: { id: 'p3', input: {} },
        clientMutatedAt: CREATED,
      },
    );
    await store.write(
      { people: [{ type: 'delete', key: 'people/p2', doc: { id: 'p2' } }] },
      {
        id: 'op-2',
        action: 'destroyPerson',
        args: { id: 'p2' },
        clientMutatedAt: CREATED,
      },
    );
    expect(await reasonOf(commitCapture(store, capture({ assigneeIds: ['p2'] })))).toBe('missing_capture_assignee');
    await commitCapture(store, capture({ assigneeIds: ['p3'] }));
    // The capture must wait for the person it assigns to reach the service.
    expect((await pending(store)).at(-1)).toMatchObject({ id: 'sub-1', requiredDependencies: ['op-1'] });
  });

  it.each<[string, (store: FlatWorkspaceStore) => Promise<unknown>]>([
    ['a record', (store) => commitDirect(store.database, [putWrite('records', 'actions/act-1', { id: 'act-1' })])],
    [
      'a queued patch',
      (store) =>
        store.write(
          { actions: [{ type: 'upsert', key: 'actions/act-1', doc: { id: 'act-1' } }] },
          {
            id: 'op-1',
            action: 'createAction',
            args: { id: 'act-1', input: {} },
            clientMutatedAt: CREATED,
          },
        ),
    ],
  ])('refuses an action id that %s already holds', async (_case, holdActionId) => {
    const { store } = await workspace();
    await holdActionId(store);
    expect(await reasonOf(commitCapture(store, capture()))).toBe('capture_action_identity_collision');
  });

  it('checks the assignees again inside the write, on the state it commits against', async () => {
    const { store, backend } = await workspace();
    // As if p1 was removed between the capture's first look and its write.
    await commitDirect(backend, [putWrite('records', 'people/p1', { id: 'p1', deleted_at: '2026-02-01T00:00:00Z' })]);
    const commands = [{ action: 'add_assignee_to_action', identity: 'act-1', input: { personId: 'p1' } }];
    const write = store.write(
      { actions: [{ type: 'upsert', key: 'actions/act-1', doc: { id: 'act-1' } }] },
      {
        id: 'sub-1',
        action: 'createAction',
        args: { id: 'act-1', input: {} },
        clientMutatedAt: CREATED,
      },
      { submissionId: 'sub-1', actionId: 'act-1', commands },
    );
    expect(await reasonOf(write)).toBe('missing_capture_assignee');
  });
});
