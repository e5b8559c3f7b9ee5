import { describe, expect, it } from 'vitest';
import { isWorkspaceTable, JOIN_TABLES, joinIdentity, SYNCED_TABLES } from './workspace-tables';

describe('workspace tables', () => {
  it('lists the 36 row tables, then the 7 join tables, each once', () => {
    expect(SYNCED_TABLES).toHaveLength(43);
    expect(new Set(SYNCED_TABLES).size).toBe(43);
    expect(SYNCED_TABLES.slice(0, 3)).toEqual(['action_skips', 'actions', 'calendar_trips']);
    // Not alphabetical: the order projections are answered in.
    expect(SYNCED_TABLES.slice(26, 36)).toEqual([
      'reviews',
      'kest_blocks',
      'scratchpads',
      'series_overrides',
      'tags',
      'user_settings',
      'experiment_evidence',
      'habit_logs',
      'habit_pauses',
      'habit_value_points',
    ]);
    expect(SYNCED_TABLES.slice(36)).toEqual(Object.keys(JOIN_TABLES));
  });

  it('gives each join table its two identity fields in order', () => {
    expect(Object.entries(JOIN_TABLES)).toEqual([
      ['action_assignees', ['action_id', 'person_id']],
      ['action_tags', ['action_id', 'tag_id']],
      ['category_kest_blocks', ['category_id', 'kest_block_id']],
      ['experiment_categories', ['experiment_id', 'category_id']],
      ['experiment_goals', ['experiment_id', 'goal_id']],
      ['goal_categories', ['goal_id', 'category_id']],
      ['goal_kest_blocks', ['goal_id', 'kest_block_id']],
    ]);
    expect(joinIdentity('actions')).toBeUndefined();
    expect(joinIdentity('toString')).toBeUndefined();
  });

  it.each([
    ['actions', true],
    ['action_tags', true],
    ['habit_value_points', true],
    ['Actions', false],
    ['future_table', false],
    ['toString', false],
    ['', false],
    [7, false],
  ])('knows %j as a workspace table: %s', (name, known) => {
    expect(isWorkspaceTable(name)).toBe(known);
  });
});
