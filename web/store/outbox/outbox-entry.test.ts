import { describe, expect, it } from 'vitest';
import { entryCommands, isOutboxEntry, outboxEntries, type OutboxEntry } from './outbox-entry';

const entry = (overrides: Record<string, unknown> = {}): Record<string, unknown> => ({
  id: 'op-1',
  seq: 1,
  mutation: { id: 'op-1', action: 'updateAction', args: { id: 'a1', input: { title: 'x' } }, clientMutatedAt: '2026-03-01T10:00:00Z' },
  command: { action: 'update_action', identity: 'a1', input: { title: 'x' } },
  authored: { at: '2026-03-01T10:00:00Z', device: 'device-1', counter: 1 },
  patches: [{ table: 'actions', key: 'actions/a1', type: 'upsert', fields: { id: 'a1', title: 'x' }, create: false, restore: false }],
  byTable: { actions: [{ type: 'upsert', key: 'actions/a1', doc: { id: 'a1', title: 'x' } }] },
  baseCursor: 3,
  base: { 'actions/a1': { id: 'a1', title: '' } },
  revisions: [],
  dependencies: ['op-0'],
  requiredDependencies: ['op-0'],
  status: 'queued',
  ...overrides,
});

const patch = (change: Record<string, unknown>) => ({ patches: [{ ...(entry().patches as object[])[0], ...change }] });

describe('isOutboxEntry', () => {
  it.each<[string, Record<string, unknown>]>([
    ['a queued entry', {}],
    ['a quick capture with commands', { commands: [{ action: 'create_action' }, { action: 'add_assignee_to_action' }] }],
    ['each later status', { status: 'awaiting-feed' }],
    ['seq 0 and no dependencies', { seq: 0, dependencies: [], requiredDependencies: [] }],
    ['a dependency that is not required', { requiredDependencies: [] }],
    [
      'restore keys and a null base cursor',
      { baseCursor: null, mutation: { id: 'm', action: 'a', args: {}, clientMutatedAt: 't', restoreKeys: ['actions/a1'] } },
    ],
    [
      'a join table row and patch',
      {
        byTable: { action_tags: [{ type: 'delete', key: 'action_tags/a1/t1', doc: { action_id: 'a1', tag_id: 't1' } }] },
        patches: [{ table: 'action_tags', key: 'action_tags/a1/t1', type: 'delete', fields: {}, create: false, restore: true }],
      },
    ],
  ])('accepts %s', (_case, overrides) => {
    expect(isOutboxEntry(entry(overrides))).toBe(true);
  });

  it.each<[string, Record<string, unknown>]>([
    ['an empty id', { id: '' }],
    ['a negative seq', { seq: -1 }],
    ['a fractional seq', { seq: 1.5 }],
    ['no command', { command: undefined }],
    ['a command without a text action', { command: { action: 3 } }],
    ['an empty commands list', { commands: [] }],
    ['a command in the list without an action', { commands: [{ action: 'create_action' }, {}] }],
    ['no mutation', { mutation: null }],
    ['a mutation without clientMutatedAt', { mutation: { id: 'm', action: 'a', args: {} } }],
    ['a mutation without args', { mutation: { id: 'm', action: 'a', clientMutatedAt: 't' } }],
    ['a mutation with null args', { mutation: { id: 'm', action: 'a', args: null, clientMutatedAt: 't' } }],
    ['a mutation with text args', { mutation: { id: 'm', action: 'a', args: 'a1', clientMutatedAt: 't' } }],
    ['restore keys with an empty text', { mutation: { id: 'm', action: 'a', args: {}, clientMutatedAt: 't', restoreKeys: [''] } }],
    ['a base that is a list', { base: [] }],
    ['revisions that are not a list', { revisions: {} }],
    ['no authored stamp', { authored: undefined }],
    ['an authored counter that is not an integer', { authored: { at: 't', device: 'd', counter: '1' } }],
    ['a dependency that is not a text', { dependencies: [1], requiredDependencies: [] }],
    ['a required dependency outside the dependencies', { requiredDependencies: ['op-9'] }],
    ['rows of a table the workspace does not have', { byTable: { future: [] } }],
    ['a row operation of another type', { byTable: { actions: [{ type: 'put', key: 'actions/a1', doc: {} }] } }],
    ['a row operation without a doc', { byTable: { actions: [{ type: 'delete', key: 'actions/a1' }] } }],
    ['byTable as a list', { byTable: [] }],
    ['a patch outside its table', patch({ key: 'goals/a1' })],
    ['a patch of an unknown table', patch({ table: 'future', key: 'future/a1' })],
    ['a patch whose fields are a list', patch({ fields: [] })],
    ['a patch without restore', patch({ restore: undefined })],
    ['a patch with a text create flag', patch({ create: 'true' })],
    ['an unknown status', { status: 'done' }],
  ])('refuses %s', (_case, overrides) => {
    expect(isOutboxEntry(entry(overrides))).toBe(false);
  });

  it.each([['op-1'], [null], [[entry()]]])('refuses %j, which is no entry object', (value) => {
    expect(isOutboxEntry(value)).toBe(false);
  });
});

describe('outboxEntries', () => {
  it('skips invalid values and orders by seq, then key', () => {
    const read = {
      counter: 1,
      buckets: {
        outbox: [
          { key: 'a', value: entry({ id: 'a', seq: 5 }) },
          { key: 'b', value: entry({ id: 'b', seq: 2 }) },
          { key: 'c', value: { id: 'c', seq: 1 } },
          { key: 'd', value: entry({ id: 'd', seq: 5 }) },
        ],
      },
    };
    expect(outboxEntries(read).map((found) => found.id)).toEqual(['b', 'a', 'd']);
    expect(outboxEntries({ counter: 0, buckets: {} })).toEqual([]);
  });

  it('names the commands an entry sends', () => {
    const single = entry() as unknown as OutboxEntry;
    expect(entryCommands(single)).toEqual([single.command]);
    const group = entry({ commands: [{ action: 'create_action' }] }) as unknown as OutboxEntry;
    expect(entryCommands(group)).toEqual([{ action: 'create_action' }]);
  });
});
