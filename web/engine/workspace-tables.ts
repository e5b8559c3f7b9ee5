// The names of every table a workspace holds. The order is the one projections
// are answered in, so it is part of what callers see, not just a set.

/** Join tables and their two identity fields, in identity order. */
export const JOIN_TABLES = {
  action_assignees: ['action_id', 'person_id'],
  action_tags: ['action_id', 'tag_id'],
  category_kest_blocks: ['category_id', 'kest_block_id'],
  experiment_categories: ['experiment_id', 'category_id'],
  experiment_goals: ['experiment_id', 'goal_id'],
  goal_categories: ['goal_id', 'category_id'],
  goal_kest_blocks: ['goal_id', 'kest_block_id'],
} as const satisfies Record<string, readonly [string, string]>;

export type JoinTable = keyof typeof JOIN_TABLES;

const ROW_TABLES = [
  'action_skips',
  'actions',
  'calendar_trips',
  'calendars',
  'categories',
  'countdowns',
  'event_series',
  'events',
  'experiments',
  'frozen_days',
  'global_index_points',
  'goals',
  'habit_misses',
  'habits',
  'kanban_columns',
  'log_entries',
  'people',
  'perspectives',
  'power_questions',
  'review_block_values',
  'review_entries',
  'review_section_states',
  'review_sections',
  'review_template_drafts',
  'review_template_versions',
  'review_templates',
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
] as const;

/** Every workspace table: the row tables, then the join tables. */
export const SYNCED_TABLES: readonly string[] = [...ROW_TABLES, ...Object.keys(JOIN_TABLES)];

const TABLE_NAMES: ReadonlySet<string> = new Set(SYNCED_TABLES);

/** Whether the name is one of the workspace tables. */
export const isWorkspaceTable = (name: unknown): name is string => typeof name === 'string' && TABLE_NAMES.has(name);

/** The identity fields of a join table, or undefined for any other name. */
export function joinIdentity(table: string): readonly [string, string] | undefined {
  return Object.hasOwn(JOIN_TABLES, table) ? JOIN_TABLES[table as JoinTable] : undefined;
}
