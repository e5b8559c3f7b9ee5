import { describe, expect, it } from 'vitest';
import { recordKey } from './record-key';

describe('recordKey', () => {
  it.each([
    ['actions', { id: 'a1', title: 'x' }, 'actions/a1'],
    ['user_settings', { id: 'settings' }, 'user_settings/settings'],
    ['action_tags', { action_id: 'a1', tag_id: 't1', id: 'ignored' }, 'action_tags/a1/t1'],
    ['goal_kest_blocks', { goal_id: 'g', kest_block_id: 'k' }, 'goal_kest_blocks/g/k'],
    // A table this build does not know is keyed by id like any row table.
    ['future_table', { id: 'f' }, 'future_table/f'],
  ])('keys a %s row', (table, row, key) => {
    expect(recordKey(table, row)).toBe(key);
  });

  it.each([
    ['actions', {}],
    ['actions', { id: '' }],
    ['actions', { id: 7 }],
    ['actions', { id: null }],
    ['action_tags', { action_id: 'a1' }],
    ['action_tags', { action_id: '', tag_id: 't' }],
    ['action_tags', { id: 'x', action_id: 'a', tag_id: ['t'] }],
  ])('refuses a %s row without its identity: %j', (table, row) => {
    expect(() => recordKey(table, row)).toThrow(new Error('Invalid workspace record identity'));
  });
});
