import { autorun } from 'mobx';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTableOps, UNKNOWN_TABLE_WARNING } from './apply-table-ops';
import { Tables } from './tables';
import { SYNCED_TABLES } from './workspace-tables';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('Tables', () => {
  it('holds one observable table per workspace table, of its kind', () => {
    const root = new Tables();
    expect(root.names).toEqual(SYNCED_TABLES);
    expect(root.table('actions').kind).toBe('row');
    expect(root.join('action_tags').fields).toEqual(['action_id', 'tag_id']);
    expect(() => root.table('action_tags')).toThrow('Unknown workspace table: action_tags');
    expect(() => root.join('actions')).toThrow('Unknown workspace join table: actions');
    expect(root.lookup('future_table')).toBeUndefined();
  });

  it('replaces every table at once, leaving out rows without their identity', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const root = new Tables();
    applyTableOps(root, 'goals', [{ type: 'upsert', key: 'goals/old', doc: { id: 'old' } }]);
    const runs: number[] = [];
    autorun(() => runs.push(root.table('actions').size + root.table('goals').size));
    root.replaceAll({
      actions: [{ id: 'a1' }, { title: 'no id' }],
      action_tags: [{ action_id: 'a1', tag_id: 't1' }],
      future_table: [{ id: 'f' }],
    });
    expect(root.table('actions').rows).toEqual([{ id: 'a1' }]);
    expect(root.table('goals').size).toBe(0);
    expect(root.join('action_tags').get('a1', 't1')).toEqual({ action_id: 'a1', tag_id: 't1' });
    // One reaction for the whole replacement.
    expect(runs).toEqual([1, 1]);
    expect(warn).toHaveBeenCalledWith(UNKNOWN_TABLE_WARNING, 'future_table');
    expect(warn).toHaveBeenCalledWith('[sync] skipping a row without its identity in table', 'actions');
  });
});

describe('applyTableOps', () => {
  it('upserts and deletes rows of a row table by key, replacing the row object', () => {
    const root = new Tables();
    const first = { id: 'a1', title: 'one' };
    applyTableOps(root, 'actions', [
      { type: 'upsert', key: 'actions/a1', doc: first },
      { type: 'upsert', key: 'actions/a2', doc: { id: 'a2' } },
    ]);
    applyTableOps(root, 'actions', [
      { type: 'upsert', key: 'actions/a1', doc: { id: 'a1', title: 'two' } },
      { type: 'delete', key: 'actions/a2', doc: { id: 'a2' } },
    ]);
    const actions = root.table('actions');
    expect(actions.rows).toEqual([{ id: 'a1', title: 'two' }]);
    expect(first).toEqual({ id: 'a1', title: 'one' });
    expect(actions.has('a2')).toBe(false);
  });

  it('deletes a join row by its key, whatever its doc holds', () => {
    const root = new Tables();
    applyTableOps(root, 'action_tags', [{ type: 'upsert', key: 'action_tags/a1/t1', doc: { action_id: 'a1', tag_id: 't1' } }]);
    expect(root.join('action_tags').has('a1', 't1')).toBe(true);
    applyTableOps(root, 'action_tags', [{ type: 'delete', key: 'action_tags/a1/t1', doc: { id: 'a1/t1' } }]);
    expect(root.join('action_tags').size).toBe(0);
  });

  it('skips a table this build does not know with the warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const root = new Tables();
    applyTableOps(root, 'future_table', [{ type: 'upsert', key: 'future_table/f', doc: { id: 'f' } }]);
    expect(warn).toHaveBeenCalledWith('[sync] skipping rows for a table this build does not know:', 'future_table');
  });

  it.each(['goals/g1', 'actions/', 'actions'])('refuses the key %j outside the table before applying anything', (key) => {
    const root = new Tables();
    expect(() =>
      applyTableOps(root, 'actions', [
        { type: 'upsert', key: 'actions/a1', doc: { id: 'a1' } },
        { type: 'upsert', key, doc: { id: 'g1' } },
      ]),
    ).toThrow('Invalid workspace record identity');
    expect(root.table('actions').size).toBe(0);
  });

  it('notifies observers once per call', () => {
    const root = new Tables();
    const seen: number[] = [];
    autorun(() => seen.push(root.table('actions').rows.length));
    applyTableOps(root, 'actions', [
      { type: 'upsert', key: 'actions/a1', doc: { id: 'a1' } },
      { type: 'upsert', key: 'actions/a2', doc: { id: 'a2' } },
    ]);
    expect(seen).toEqual([0, 2]);
  });
});
