import { describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import type { RowOp } from '../../engine/row-op';
import { wireCommandDigest } from '../../lib/wire-command-encoding';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { reasonOf, rejectionOf } from '../../testing/unit/rejection-of';
import { putWrite, type WorkspaceBackend } from '../backend/workspace-backend';
import { FlatWorkspaceStore } from '../flat-workspace-store';
import { acquireNetworkLease } from '../network-lease';
import { casReferenceKey } from '../outbox/cas-reference';
import { pending } from '../outbox/local-write';
import type { OutboxEntry } from '../outbox/outbox-entry';
import { metaWrite, type WorkspaceMeta } from '../workspace-meta';
import { alignOutcomes, markSent, prepareDelivery, retryAt } from './delivery';
import { singularOf } from './normalization';
import { recordOutcome } from './operation-outcome';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';
const T0 = 1_750_000_000_000;
const op = (letter: string) => `00000000-0000-4000-8000-00000000000${letter}`;

async function workspace() {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  await setMeta(store, { cursor: 10 });
  store.view = { cursor: 10, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  const token = (await acquireNetworkLease(store, 'runner', T0))!;
  return { store, backend: store.database, token };
}

async function setMeta(store: FlatWorkspaceStore, change: Partial<WorkspaceMeta>) {
  await store.change([], (_read, meta) => {
    Object.assign(meta, change);
    return [metaWrite(meta)];
  });
}

async function seed(backend: WorkspaceBackend, bucket: 'records' | 'outbox' | 'outcomes' | 'references', entries: Record<string, unknown>) {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes: Object.entries(entries).map(([key, value]) => putWrite(bucket, key, value)) });
}

const bucket = async (backend: WorkspaceBackend, name: 'outbox' | 'outcomes' | 'references' | 'rejected' | 'jobs') =>
  Object.fromEntries((await backend.read([name])).buckets[name]!.map((entry) => [entry.key, entry.value]));
const counterOf = async (backend: WorkspaceBackend) => (await backend.read([])).counter;
const entryOf = async (backend: WorkspaceBackend, id: string) => (await bucket(backend, 'outbox'))[id] as OutboxEntry | undefined;

const upsert = (key: string, doc: Record<string, unknown>): Record<string, RowOp[]> => ({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc }] });
const edit = (id: string, action: string, args: MutationRecord['args']): MutationRecord => ({ id, action, args, clientMutatedAt: AT });

/** The outcome the service would answer for the prepared entry. */
function outcomeFor(entry: OutboxEntry, essential: Record<string, unknown> = {}, effects: Record<string, unknown> = {}) {
  return {
    essential: {
      protocol: 4,
      outcome: 'applied',
      operationId: entry.id,
      requestHash: entry.hash,
      memberId: BINDING.accountId,
      vaultId: BINDING.id,
      incarnation: BINDING.incarnation,
      cursor: 11,
      reason: 'ok',
      ...essential,
    },
    effects: { casTransitions: [], mappings: [], ...effects },
  };
}

const saveDraft = (id: string, expected: string) =>
  edit(id, 'saveReviewTemplateDraft', { id: 'd1', input: { document: { text: id }, expectedRevision: expected } });
const draftRow = (id: string) => upsert('review_template_drafts/d1', { id: 'd1', document: { text: id } });

describe('prepareDelivery', () => {
  it('fixes the request once: a second call answers it unchanged, with the hash of the request', async () => {
    const { store, backend, token } = await workspace();
    await store.write(upsert('habits/h1', { id: 'h1', name: 'x' }), {
      ...edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'x' } }),
      restoreKeys: ['habits/h1'],
    });
    const first = (await prepareDelivery(store, op('a'), token))!;
    const counter = await counterOf(backend);
    const second = (await prepareDelivery(store, op('a'), token))!;

    expect(await counterOf(backend)).toBe(counter);
    expect(second.request).toEqual(first.request);
    expect(second.hash).toBe(first.hash);
    expect(first.hash).toBe(wireCommandDigest(first.request));
    expect(first.status).toBe('prepared');
    const request = first.request as Record<string, unknown>;
    expect(request).toMatchObject({ action: 'update_habit', identity: 'h1', client_mutation_id: op('a') });
    const meta = await store.readMetadata();
    expect(request.vault).toEqual({
      protocol: 4,
      cutoverId: 'flat-sync-2026-10-15',
      id: BINDING.id,
      incarnation: BINDING.incarnation,
      generation: meta.generation,
      base_cursor: 10,
      authored: first.authored,
      authored_base: first.base,
      prerequisite_operations: [],
      expected_revisions: [],
      restore_keys: ['habits/h1'],
    });
    expect(Object.keys(request.vault as object)).toEqual([
      'protocol',
      'cutoverId',
      'id',
      'incarnation',
      'generation',
      'base_cursor',
      'authored',
      'authored_base',
      'prerequisite_operations',
      'expected_revisions',
      'restore_keys',
    ]);
  });

  it('answers null and writes nothing while a dependency is queued, or for an entry that is gone', async () => {
    const { store, backend, token } = await workspace();
    await store.write(upsert('people/p1', { id: 'p1' }), edit(op('a'), 'createPerson', { id: 'p1', input: {} }));
    await store.write(upsert('goals/g1', { id: 'g1', person_id: 'p1' }), edit(op('b'), 'createGoal', { id: 'g1', input: { personId: 'p1' } }));
    const counter = await counterOf(backend);
    expect(await prepareDelivery(store, op('b'), token)).toBeNull();
    expect(await prepareDelivery(store, op('9'), token)).toBeNull();
    expect(await counterOf(backend)).toBe(counter);
  });

  it('refuses a required dependency without an applied outcome, naming it', async () => {
    const { store, backend, token } = await workspace();
    await store.write(upsert('goals/g1', { id: 'g1', person_id: 'p1' }), edit(op('b'), 'createGoal', { id: 'g1', input: { personId: 'p1' } }));
    const entry = (await entryOf(backend, op('b')))!;
    await seed(backend, 'outbox', { [op('b')]: { ...entry, dependencies: [op('a')], requiredDependencies: [op('a')] } });
    const counter = await counterOf(backend);
    const error = await rejectionOf(prepareDelivery(store, op('b'), token));
    expect(error).toMatchObject({ reason: 'dependency_not_applied', detail: { operationId: op('a') } });
    await seed(backend, 'outcomes', { [op('a')]: { essential: { outcome: 'rejected' } } });
    expect(await reasonOf(prepareDelivery(store, op('b'), token))).toBe('dependency_not_applied');
    expect(await counterOf(backend)).toBe(counter + 1);
  });

  it('refuses an entry without a canonical base', async () => {
    const { store, token } = await workspace();
    await store.write(upsert('habits/h1', { id: 'h1' }), edit(op('a'), 'updateHabit', { id: 'h1', input: {} }));
    await setMeta(store, { initialized: false });
    expect(await reasonOf(prepareDelivery(store, op('a'), token))).toBe('unknown_operation_base');
  });

  it('sends a draft save made offline behind another at the revision the first one produced', async () => {
    const { store, backend, token } = await workspace();
    await store.write(draftRow('a'), saveDraft(op('a'), 'r1'));
    const first = (await prepareDelivery(store, op('a'), token))!;
    await store.write(draftRow('b'), saveDraft(op('b'), 'r1'));
    expect((await entryOf(backend, op('b')))!.requiredDependencies).toEqual([op('a')]);

    const transition = { table: 'review_template_drafts', key: 'd1', field: 'revision_id', before: 'r1', after: 'r2' };
    await recordOutcome(store, op('a'), outcomeFor(first, {}, { casTransitions: [transition] }), token);
    expect(await prepareDelivery(store, op('b'), token)).toBeNull();
    await setMeta(store, { cursor: 11 });
    await alignOutcomes(store, token);

    const variants: [string, unknown, string | null][] = [
      ['the stored row elsewhere', { id: 'd1', revision_id: 'r3' }, 'dependency_revision_changed'],
      ['the stored row at r2', { id: 'd1', revision_id: 'r2' }, null],
    ];
    for (const [, row, reason] of variants) {
      await seed(backend, 'records', { 'review_template_drafts/d1': row });
      if (reason !== null) {
        expect(await reasonOf(prepareDelivery(store, op('b'), token))).toBe(reason);
        continue;
      }
      const second = (await prepareDelivery(store, op('b'), token))!;
      expect((second.request as { input: Record<string, unknown> }).input.expectedRevision).toBe('r2');
      expect((second.command.input as Record<string, unknown>).expectedRevision).toBe('r1');
    }
  });

  describe('follows the transitions of applied dependencies', () => {
    // b expects r0 and requires d, which is applied and not queued.
    async function guarded(references: [string, string, string][], transitions: [string, string][] = []) {
      const { store, backend, token } = await workspace();
      await store.write(draftRow('b'), saveDraft(op('b'), 'r0'));
      const entry = (await entryOf(backend, op('b')))!;
      await seed(backend, 'outbox', { [op('b')]: { ...entry, dependencies: [op('d')], requiredDependencies: [op('d')] } });
      const casTransitions = transitions.map(([before, after]) => ({
        table: 'review_template_drafts',
        key: 'd1',
        field: 'revision_id',
        before,
        after,
      }));
      await seed(backend, 'outcomes', { [op('d')]: { essential: { outcome: 'applied' }, effects: { casTransitions } } });
      await seed(
        backend,
        'references',
        Object.fromEntries(
          references.map(([before, after, operationId]) => [
            casReferenceKey('review_template_drafts', 'd1', 'revision_id', before),
            { table: 'review_template_drafts', key: 'd1', field: 'revision_id', before, after, operationId, operationIds: [operationId] },
          ]),
        ),
      );
      const prepared = (await prepareDelivery(store, op('b'), token))!;
      return (prepared.request as { input: Record<string, unknown> }).input.expectedRevision;
    }
    const chain = (length: number): [string, string, string][] => Array.from({ length }, (_, i) => [`r${i}`, `r${i + 1}`, op('d')]);

    it.each<[string, [string, string, string][], [string, string][], string]>([
      ['a chain of references', chain(3), [], 'r3'],
      ['at most 64 steps', chain(70), [], 'r64'],
      [
        'a cycle, to where it closes',
        [
          ['r0', 'r1', op('d')],
          ['r1', 'r0', op('d')],
        ],
        [],
        'r0',
      ],
      ['not a reference of an operation it does not depend on', [['r0', 'r1', op('e')]], [], 'r0'],
      [
        'the outcome before the reference, its last match winning',
        [['r0', 'r9', op('d')]],
        [
          ['r0', 'r4'],
          ['r0', 'r5'],
        ],
        'r5',
      ],
    ])('%s', async (_case, references, transitions, reached) => {
      expect(await guarded(references, transitions)).toBe(reached);
    });
  });

  it('refuses a guarded command whose target it does not know', async () => {
    const { store, token } = await workspace();
    await store.write(upsert('habits/h1', { id: 'h1' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { expectedRevision: 'r1' } }));
    expect(await reasonOf(prepareDelivery(store, op('a'), token))).toBe('unknown_cas_target');
  });
});

describe('markSent and retryAt', () => {
  it('mark a prepared entry sent and count failed attempts; an entry without a request stays queued', async () => {
    const { store, backend, token } = await workspace();
    await store.write(upsert('habits/h1', { id: 'h1' }), edit(op('a'), 'updateHabit', { id: 'h1', input: {} }));
    await markSent(store, op('a'), token);
    expect((await entryOf(backend, op('a')))!.status).toBe('queued');
    await prepareDelivery(store, op('a'), token);
    await markSent(store, op('a'), token);
    await retryAt(store, op('a'), 'offline', T0 + 1_000, token);
    await retryAt(store, op('a'), 'timeout', T0 + 3_000, token);
    expect(await entryOf(backend, op('a'))).toMatchObject({ status: 'sent', retry: { attempts: 2, nextAt: T0 + 3_000, reason: 'timeout' } });
  });
});

describe('recordOutcome', () => {
  async function prepared() {
    const context = await workspace();
    await context.store.write(draftRow('a'), saveDraft(op('a'), 'r1'));
    const entry = (await prepareDelivery(context.store, op('a'), context.token))!;
    return { ...context, entry };
  }

  it.each<[string, Record<string, unknown>]>([
    ['another protocol', { protocol: 3 }],
    ['an outcome it does not know', { outcome: 'done' }],
    ['another operation', { operationId: op('b') }],
    ['another request hash', { requestHash: '0'.repeat(64) }],
    ['another member', { memberId: 'account-2' }],
    ['another vault', { vaultId: 'vault-2' }],
    ['another incarnation', { incarnation: 'inc-2' }],
    ['a negative cursor', { cursor: -1 }],
    ['a cursor that is no integer', { cursor: 1.5 }],
  ])('refuses %s and writes nothing', async (_case, essential) => {
    const { store, backend, token, entry } = await prepared();
    const counter = await counterOf(backend);
    expect(await reasonOf(recordOutcome(store, op('a'), outcomeFor(entry, essential), token))).toBe('invalid_operation_outcome');
    expect(await counterOf(backend)).toBe(counter);
  });

  it('ignores an outcome for an entry no longer queued', async () => {
    const { store, backend, token, entry } = await prepared();
    await recordOutcome(store, op('a'), outcomeFor(entry, { cursor: 10 }), token);
    expect(await entryOf(backend, op('a'))).toBeUndefined();
    const counter = await counterOf(backend);
    expect((await recordOutcome(store, op('a'), outcomeFor(entry), token)).keys).toEqual([]);
    expect(await counterOf(backend)).toBe(counter);
  });

  it('keeps an applied entry until the cursor covers it, with the references (their seven fields) of its revision transitions', async () => {
    const { store, backend, token, entry } = await prepared();
    const listener = vi.fn();
    store.onLocalWrite(listener);
    const transition = (field: string, before: string | null, after: string, table = 'review_template_drafts') => ({
      table,
      key: 'd1',
      field,
      before,
      after,
    });
    const outcome = outcomeFor(
      entry,
      {},
      {
        casTransitions: [
          // What else the service says of a transition is not the reference's.
          { ...transition('revision_id', 'r1', 'r2'), position: 3, note: 'row moved' },
          transition('revision_id', 'r2', 'r2'),
          transition('head_revision', null, 'h1'),
          transition('title', 'a', 'b'),
          transition('revision_id', 'r1', 'r2', 'widgets'),
        ],
      },
    );
    await recordOutcome(store, op('a'), outcome, token);
    await Promise.resolve();
    expect(listener).toHaveBeenCalled();
    expect(await entryOf(backend, op('a'))).toMatchObject({ status: 'awaiting-feed', outcome });
    expect((await bucket(backend, 'outcomes'))[op('a')]).toEqual(outcome);
    const key = casReferenceKey('review_template_drafts', 'd1', 'revision_id', 'r1');
    expect(await bucket(backend, 'references')).toEqual({
      [key]: { ...transition('revision_id', 'r1', 'r2'), operationId: op('a'), operationIds: [op('a')] },
    });
    await setMeta(store, { cursor: 11 });
    await alignOutcomes(store, token);
    expect(await entryOf(backend, op('a'))).toBeUndefined();
  });

  it('takes the revision before a new review answer from its local revision', async () => {
    const { store, backend, token } = await workspace();
    const mutation = edit(op('a'), 'createReviewBlockValue', { id: 'v1', input: { value: 'x' }, localRevision: 'local-1' });
    await store.write(upsert('review_block_values/v1', { id: 'v1', value: 'x' }), mutation);
    const entry = (await prepareDelivery(store, op('a'), token))!;
    const transition = { table: 'review_block_values', key: 'v1', field: 'revision_id', before: null, after: 'r1' };
    await recordOutcome(store, op('a'), outcomeFor(entry, {}, { casTransitions: [transition] }), token);
    expect(Object.keys(await bucket(backend, 'references'))).toEqual([casReferenceKey('review_block_values', 'v1', 'revision_id', 'local-1')]);
  });

  it.each(['superseded', 'rejected'])(
    'moves a %s entry and its dependants to rejected without reports, answering all their keys',
    async (outcome) => {
      const { store, backend, token } = await workspace();
      await store.write(upsert('people/p1', { id: 'p1' }), edit(op('a'), 'createPerson', { id: 'p1', input: {} }));
      await store.write(upsert('goals/g1', { id: 'g1', person_id: 'p1' }), edit(op('b'), 'createGoal', { id: 'g1', input: { personId: 'p1' } }));
      const entry = (await prepareDelivery(store, op('a'), token))!;
      const { keys } = await recordOutcome(store, op('a'), outcomeFor(entry, { outcome, reason: 'stale_item_revision' }), token);
      expect(keys.sort()).toEqual(['goals/g1', 'people/p1']);
      const rejected = await bucket(backend, 'rejected');
      expect(Object.keys(rejected)).toEqual([op('a'), op('b')]);
      expect(rejected[op('a')]).toMatchObject({ reason: 'stale_item_revision' });
      expect(await bucket(backend, 'jobs')).toEqual({});
      expect(await bucket(backend, 'outbox')).toEqual({});
    },
  );
});

describe('normalization', () => {
  it.each([
    ['people', 'person'],
    ['event_series', 'event_series'],
    ['categories', 'category'],
    ['actions', 'action'],
    ['user_settings', 'user_setting'],
    ['experiment_evidence', 'experiment_evidence'],
  ])('names the references of %s by %s', (table, singular) => {
    expect(singularOf(table)).toBe(singular);
  });

  // a creates person p1 (the service answers p2); b assigns p1 to an action.
  async function assigned() {
    const context = await workspace();
    const { store, backend, token } = context;
    await store.write(upsert('people/p1', { id: 'p1', name: 'P' }), edit(op('a'), 'createPerson', { id: 'p1', input: { name: 'P' } }));
    await store.write(
      upsert('action_assignees/a1/p1', { action_id: 'a1', person_id: 'p1' }),
      edit(op('b'), 'addAssigneeToAction', { id: 'a1', input: { personId: 'p1' } }),
    );
    const entry = (await prepareDelivery(store, op('a'), token))!;
    const record = (mappings: unknown[]) => recordOutcome(store, op('a'), outcomeFor(entry, {}, { mappings }), token);
    return { ...context, backend, entry, record };
  }

  it('rewrites a queued assignment to the id the service gave the person, leaving the applied commands alone', async () => {
    const { backend, record } = await assigned();
    const { keys } = await record([{ table: 'people', from: 'people/p1', to: 'p2' }]);
    const applied = (await entryOf(backend, op('a')))!;
    expect(applied.patches.map((patch) => patch.key)).toEqual(['people/p2']);
    expect(applied.command.input).toMatchObject({ id: 'p1' });
    const b = (await entryOf(backend, op('b')))!;
    expect(b.command.input).toMatchObject({ personId: 'p2' });
    expect(b.mutation.args.input).toMatchObject({ personId: 'p2' });
    expect(b.patches).toEqual([expect.objectContaining({ key: 'action_assignees/a1/p2', fields: { action_id: 'a1', person_id: 'p2' } })]);
    expect(b.byTable.action_assignees).toEqual([expect.objectContaining({ key: 'action_assignees/a1/p2' })]);
    expect(keys.sort()).toEqual(['action_assignees/a1/p1', 'action_assignees/a1/p2', 'people/p1', 'people/p2']);
  });

  it('rewrites a queued update of an event series it maps', async () => {
    const { store, backend, token } = await workspace();
    await store.write(upsert('event_series/s1', { id: 's1', title: 'S' }), edit(op('a'), 'createEventSeries', { id: 's1', input: { title: 'S' } }));
    await store.write(upsert('event_series/s1', { id: 's1', title: 'T' }), edit(op('b'), 'updateEventSeries', { id: 's1', input: { title: 'T' } }));
    const b = (await entryOf(backend, op('b')))!;
    // As if b was made once the engine showed the created row.
    await seed(backend, 'outbox', { [op('b')]: { ...b, base: { 'event_series/s1': { id: 's1', title: 'S' } } } });
    const entry = (await prepareDelivery(store, op('a'), token))!;
    await recordOutcome(store, op('a'), outcomeFor(entry, {}, { mappings: [{ table: 'event_series', from: 's1', to: 's2' }] }), token);
    const rewritten = (await entryOf(backend, op('b')))!;
    expect(rewritten.command).toMatchObject({ action: 'update_event_series', identity: 's2' });
    expect(rewritten.mutation.args.id).toBe('s2');
    expect(rewritten.patches.map((patch) => patch.key)).toEqual(['event_series/s2']);
    expect(Object.keys(rewritten.base)).toEqual(['event_series/s2']);
  });

  it.each<[string, (context: Awaited<ReturnType<typeof assigned>>) => Promise<void>, unknown, string]>([
    ['a mapping it cannot use', async () => {}, { table: 'people', from: 'p1', to: 'p/2' }, 'normalization_identity_unverified'],
    ['a mapping of a table it does not know', async () => {}, { table: 'widgets', from: 'p1', to: 'p2' }, 'normalization_identity_unverified'],
    [
      'a dependant whose request is fixed',
      async ({ backend }) => {
        const b = (await entryOf(backend, op('b')))!;
        await seed(backend, 'outbox', { [op('b')]: { ...b, request: { client_mutation_id: op('b') }, status: 'prepared' } });
      },
      { table: 'people', from: 'p1', to: 'p2' },
      'normalization_prepared_request',
    ],
    [
      'an edit of the old row with no base row for it',
      async ({ store }) => {
        await store.write(upsert('people/p1', { id: 'p1', name: 'Q' }), edit(op('c'), 'updatePerson', { id: 'p1', input: { name: 'Q' } }));
      },
      { table: 'people', from: 'p1', to: 'p2' },
      'normalization_base_unverified',
    ],
  ])('isolates, with a report, for %s', async (_case, arrange, mapping, reason) => {
    const context = await assigned();
    await arrange(context);
    const before = Object.keys(await bucket(context.backend, 'outbox'));
    const isolatedId = before.includes(op('c')) ? op('c') : op('b');
    const { keys } = await context.record([mapping]);
    const rejected = await bucket(context.backend, 'rejected');
    expect(rejected[isolatedId]).toMatchObject({ reason });
    expect(Object.keys(await bucket(context.backend, 'jobs'))).toContain(`rejection:${isolatedId}`);
    expect(Object.keys(await bucket(context.backend, 'outbox'))).toContain(op('a'));
    for (const patch of (rejected[isolatedId] as { operation: OutboxEntry }).operation.patches) expect(keys).toContain(patch.key);
  });

  it('isolates the dependants moved with an isolated entry and answers their keys', async () => {
    const context = await assigned();
    await context.store.write(upsert('tags/t1', { id: 't1' }), edit(op('c'), 'updateTag', { id: 't1', input: {} }));
    const c = (await entryOf(context.backend, op('c')))!;
    await seed(context.backend, 'outbox', { [op('c')]: { ...c, dependencies: [op('b')], requiredDependencies: [op('b')] } });
    const { keys } = await context.record([{ table: 'people', from: 'p1', to: 'p/2' }]);
    expect(Object.keys(await bucket(context.backend, 'rejected'))).toEqual([op('b'), op('c')]);
    expect(keys).toEqual(expect.arrayContaining(['action_assignees/a1/p1', 'tags/t1', 'people/p1']));
  });
});
