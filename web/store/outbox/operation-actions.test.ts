import { describe, expect, it } from 'vitest';
import type { MutationArgs } from '../../engine/mutation-record';
import { commandRevisionTarget, commandShape, commandTargetKey, KNOWN_SERVER_ACTIONS, LOCAL_OPERATIONS, serverAction } from './operation-actions';

// One edit's args with every field some shape takes from them.
const ARGS: MutationArgs = {
  id: 'r1',
  input: { title: 'T', done: true },
  clientMutatedAt: '2026-03-01T10:00:00.000Z',
  reviewId: 'rv',
  sectionId: 'sc',
  templateId: 'tp',
  baseVersionId: 'bv',
  document: { blocks: [] },
  revisionId: 'rev',
  title: 'Plan',
  deadline: '2026-03-02',
  weekly: true,
  tagId: 'tg',
};
const AT = ARGS.clientMutatedAt;
const ANSWER_FIELDS = ['revisionId', 'value'];

// The shapes those args give, by kind; key order is part of each.
const SHAPES = {
  create: { input: { title: 'T', done: true, id: 'r1', clientMutatedAt: AT } },
  change: { identity: 'r1', input: { title: 'T', done: true, clientMutatedAt: AT } },
  destroy: { identity: 'r1', input: { clientMutatedAt: AT } },
  timedInput: { input: { title: 'T', done: true, clientMutatedAt: AT } },
  untimedCreate: { input: { title: 'T', done: true, id: 'r1' } },
  untimedCreateAnswering: { input: { title: 'T', done: true, id: 'r1' }, fields: ANSWER_FIELDS },
  identityOnly: { identity: 'r1' },
  untimedChange: { identity: 'r1', input: { title: 'T', done: true } },
  untimedChangeAnswering: { identity: 'r1', input: { title: 'T', done: true }, fields: ANSWER_FIELDS },
  draft: { input: { id: 'r1', templateId: 'tp', baseVersionId: 'bv', document: { blocks: [] }, revisionId: 'rev' } },
  sectionState: { input: { id: 'r1', reviewId: 'rv', sectionId: 'sc', title: 'T', done: true, clientMutatedAt: AT } },
  plannedAction: { input: { id: 'r1', title: 'Plan', deadline: '2026-03-02', weekly: true, tagId: 'tg', clientMutatedAt: AT } },
} as const;

type Kind = keyof typeof SHAPES;

const OPERATIONS: [string, string, Kind][] = [
  ['createAction', 'create_action', 'create'],
  ['updateAction', 'update_action', 'change'],
  ['destroyAction', 'destroy_action', 'destroy'],
  ['createActionSkip', 'create_action_skip', 'create'],
  ['updateActionSkip', 'update_action_skip', 'change'],
  ['destroyActionSkip', 'destroy_action_skip', 'destroy'],
  ['createKestBlock', 'create_kest_block', 'create'],
  ['updateKestBlock', 'update_kest_block', 'change'],
  ['destroyKestBlock', 'destroy_kest_block', 'destroy'],
  ['archiveKestBlock', 'archive_kest_block', 'change'],
  ['unarchiveKestBlock', 'unarchive_kest_block', 'change'],
  ['createGoal', 'create_goal', 'create'],
  ['updateGoal', 'update_goal', 'change'],
  ['destroyGoal', 'destroy_goal', 'destroy'],
  ['createCategory', 'create_category', 'create'],
  ['updateCategory', 'update_category', 'change'],
  ['destroyCategory', 'destroy_category', 'destroy'],
  ['updateUserSettings', 'update_user_settings', 'change'],
  ['upsertUserSettings', 'upsert_user_settings', 'timedInput'],
  ['createTag', 'create_tag', 'create'],
  ['updateTag', 'update_tag', 'change'],
  ['destroyTag', 'destroy_tag', 'destroy'],
  ['createKanbanColumn', 'create_kanban_column', 'create'],
  ['updateKanbanColumn', 'update_kanban_column', 'change'],
  ['destroyKanbanColumn', 'destroy_kanban_column', 'destroy'],
  ['createPowerQuestion', 'create_power_question', 'create'],
  ['updatePowerQuestion', 'update_power_question', 'change'],
  ['destroyPowerQuestion', 'destroy_power_question', 'destroy'],
  ['createPerspective', 'create_perspective', 'create'],
  ['updatePerspective', 'update_perspective', 'change'],
  ['destroyPerspective', 'destroy_perspective', 'destroy'],
  ['addTagToAction', 'add_tag_to_action', 'change'],
  ['removeTagFromAction', 'remove_tag_from_action', 'change'],
  ['createLogEntry', 'create_log_entry', 'create'],
  ['updateLogEntry', 'update_log_entry', 'change'],
  ['destroyLogEntry', 'destroy_log_entry', 'destroy'],
  ['createScratchpad', 'create_scratchpad', 'create'],
  ['updateScratchpad', 'update_scratchpad', 'change'],
  ['createPerson', 'create_person', 'create'],
  ['createCountdown', 'create_countdown', 'create'],
  ['createEvent', 'create_event', 'create'],
  ['updateEvent', 'update_event', 'change'],
  ['destroyEvent', 'destroy_event', 'destroy'],
  ['createEventSeries', 'create_event_series', 'create'],
  ['updateEventSeries', 'update_event_series', 'change'],
  ['destroyEventSeries', 'destroy_event_series', 'destroy'],
  ['createSeriesOverride', 'create_series_override', 'create'],
  ['updateSeriesOverride', 'update_series_override', 'change'],
  ['destroySeriesOverride', 'destroy_series_override', 'destroy'],
  ['createCalendar', 'create_calendar', 'create'],
  ['updateCalendar', 'update_calendar', 'change'],
  ['destroyCalendar', 'destroy_calendar', 'destroy'],
  ['createCalendarTrip', 'create_calendar_trip', 'create'],
  ['updateCalendarTrip', 'update_calendar_trip', 'change'],
  ['destroyCalendarTrip', 'destroy_calendar_trip', 'destroy'],
  ['updateCountdown', 'update_countdown', 'change'],
  ['destroyCountdown', 'destroy_countdown', 'destroy'],
  ['updatePerson', 'update_person', 'change'],
  ['destroyPerson', 'destroy_person', 'destroy'],
  ['createHabit', 'create_habit', 'create'],
  ['updateHabit', 'update_habit', 'change'],
  ['destroyHabit', 'destroy_habit', 'destroy'],
  ['pauseHabit', 'pause_habit', 'change'],
  ['resumeHabit', 'resume_habit', 'change'],
  ['captureHabitLog', 'capture_habit_log', 'timedInput'],
  ['destroyHabitLog', 'destroy_habit_log', 'destroy'],
  ['createHabitMiss', 'create_habit_miss', 'create'],
  ['updateHabitMiss', 'update_habit_miss', 'change'],
  ['destroyHabitMiss', 'destroy_habit_miss', 'destroy'],
  ['createFrozenDay', 'create_frozen_day', 'create'],
  ['updateFrozenDay', 'update_frozen_day', 'change'],
  ['destroyFrozenDay', 'destroy_frozen_day', 'destroy'],
  ['archiveGoal', 'archive_goal', 'change'],
  ['unarchiveGoal', 'unarchive_goal', 'change'],
  ['createEvidence', 'create_evidence', 'create'],
  ['updateEvidence', 'update_evidence', 'change'],
  ['destroyEvidence', 'destroy_evidence', 'destroy'],
  ['addAssigneeToAction', 'add_assignee_to_action', 'change'],
  ['removeAssigneeFromAction', 'remove_assignee_from_action', 'change'],
  ['addGoalToCategory', 'add_goal_to_category', 'change'],
  ['removeGoalFromCategory', 'remove_goal_from_category', 'change'],
  ['addCategoryToGoal', 'add_category_to_goal', 'change'],
  ['removeCategoryFromGoal', 'remove_category_from_goal', 'change'],
  ['addCategoryToKestBlock', 'add_category_to_kest_block', 'change'],
  ['removeCategoryFromKestBlock', 'remove_category_from_kest_block', 'change'],
  ['addGoalToKestBlock', 'add_goal_to_kest_block', 'change'],
  ['removeGoalFromKestBlock', 'remove_goal_from_kest_block', 'change'],
  ['createExperiment', 'create_experiment', 'create'],
  ['updateExperiment', 'update_experiment', 'change'],
  ['destroyExperiment', 'destroy_experiment', 'destroy'],
  ['addCategoryToExperiment', 'add_category_to_experiment', 'change'],
  ['removeCategoryFromExperiment', 'remove_category_from_experiment', 'change'],
  ['addGoalToExperiment', 'add_goal_to_experiment', 'change'],
  ['removeGoalFromExperiment', 'remove_goal_from_experiment', 'change'],
  ['createReview', 'create_review', 'create'],
  ['updateReview', 'update_review', 'change'],
  ['saveReviewSection', 'save_review_section', 'create'],
  ['completeReview', 'complete_review', 'change'],
  ['reopenReview', 'reopen_review', 'change'],
  ['destroyReview', 'destroy_review', 'destroy'],
  ['createReviewTemplate', 'create_review_template', 'untimedCreate'],
  ['archiveReviewTemplate', 'archive_review_template', 'identityOnly'],
  ['restoreReviewTemplate', 'restore_review_template', 'identityOnly'],
  ['publishReviewTemplate', 'publish_review_template', 'untimedChange'],
  ['createReviewTemplateDraft', 'create_review_template_draft', 'draft'],
  ['saveReviewTemplateDraft', 'save_review_template_draft', 'untimedChange'],
  ['startReviewEntry', 'start_review_entry', 'create'],
  ['finishReviewEntry', 'finish_review_entry', 'change'],
  ['reopenReviewEntry', 'reopen_review_entry', 'change'],
  ['setReviewSectionState', 'set_review_section_state', 'sectionState'],
  ['createReviewBlockValue', 'create_review_block_value', 'untimedCreateAnswering'],
  ['answerReviewBlockValue', 'answer_review_block_value', 'untimedChangeAnswering'],
  ['capturePlannedAction', 'capture_planned_action', 'plannedAction'],
];

describe('the operation table', () => {
  it('holds the 113 operations in order, and their actions are the known ones', () => {
    expect(LOCAL_OPERATIONS).toEqual(OPERATIONS.map(([operation]) => operation));
    expect(LOCAL_OPERATIONS).toHaveLength(113);
    expect([...KNOWN_SERVER_ACTIONS]).toEqual(OPERATIONS.map(([, action]) => action));
    expect(KNOWN_SERVER_ACTIONS.has('createAction')).toBe(false);
  });

  it.each(OPERATIONS)('%s is %s with the %s shape', (operation, action, kind) => {
    expect(serverAction(operation)).toBe(action);
    const shape = commandShape(operation, structuredClone(ARGS));
    expect(shape).toStrictEqual(SHAPES[kind]);
    // Key order is what the command is sent and hashed with.
    expect(JSON.stringify(shape)).toBe(JSON.stringify(SHAPES[kind]));
  });

  it.each(['frobnicate', 'createaction', 'CreateAction', 'create_action', 'toString', 'constructor', ''])(
    'refuses %j as an unsupported local command',
    (operation) => {
      expect(serverAction(operation)).toBeNull();
      expect(() => commandShape(operation, ARGS)).toThrow(new Error(`unsupported local command: ${operation}`));
    },
  );
});

describe('command shapes', () => {
  it.each<[string, string, MutationArgs | null | undefined, object]>([
    ['a destroy without a time has no input', 'destroyAction', { id: 'a1' }, { identity: 'a1' }],
    [
      'a create puts the id and the time after the input',
      'createGoal',
      { id: 'g1', input: { title: 'Goal' }, clientMutatedAt: 'AT' },
      { input: { title: 'Goal', id: 'g1', clientMutatedAt: 'AT' } },
    ],
    ['a create without an id adds none', 'createGoal', { input: { title: 'Goal' } }, { input: { title: 'Goal' } }],
    ['a create with a null id adds none', 'createTag', { id: null, input: {} }, { input: {} }],
    [
      'a capture has no identity',
      'captureHabitLog',
      { id: 'l1', input: { habitId: 'h1' }, clientMutatedAt: 'AT' },
      { input: { habitId: 'h1', clientMutatedAt: 'AT' } },
    ],
    [
      'an answer keeps its input unchanged',
      'answerReviewBlockValue',
      { id: 'b1', input: { value: 3, expectedRevision: 'r1' }, clientMutatedAt: 'AT' },
      { identity: 'b1', input: { value: 3, expectedRevision: 'r1' }, fields: ['revisionId', 'value'] },
    ],
    ['an update without args', 'updateAction', undefined, { input: {} }],
    ['a destroy without args', 'destroyAction', null, {}],
    ['a create without args', 'createAction', {}, { input: {} }],
    [
      'a section state without an id',
      'setReviewSectionState',
      { reviewId: 'rv', sectionId: 's', input: { open: true } },
      { input: { reviewId: 'rv', sectionId: 's', open: true } },
    ],
    [
      'a section state whose input repeats a field',
      'setReviewSectionState',
      { id: 'x', reviewId: 'rv', sectionId: 's', input: { reviewId: 'other' } },
      { input: { id: 'x', reviewId: 'other', sectionId: 's' } },
    ],
    [
      'an input id is overridden by the args id in place',
      'createAction',
      { id: 'a1', input: { id: 'stale', title: 't' } },
      { input: { id: 'a1', title: 't' } },
    ],
  ])('%s', (_case, operation, args, shape) => {
    const result = commandShape(operation, args);
    expect(result).toStrictEqual(shape);
    expect(JSON.stringify(result)).toBe(JSON.stringify(shape));
  });

  it('never shares its input with the args', () => {
    const args = { id: 'a1', input: { title: 'x' } };
    const shape = commandShape('updateAction', args);
    shape.input!.title = 'changed';
    expect(args.input.title).toBe('x');
  });
});

describe('target keys', () => {
  const TARGETS: [string, string][] = [
    ['update_action', 'actions'],
    ['destroy_action', 'actions'],
    ['update_action_skip', 'action_skips'],
    ['destroy_action_skip', 'action_skips'],
    ['update_kest_block', 'kest_blocks'],
    ['destroy_kest_block', 'kest_blocks'],
    ['archive_kest_block', 'kest_blocks'],
    ['unarchive_kest_block', 'kest_blocks'],
    ['update_goal', 'goals'],
    ['destroy_goal', 'goals'],
    ['archive_goal', 'goals'],
    ['unarchive_goal', 'goals'],
    ['update_category', 'categories'],
    ['destroy_category', 'categories'],
    ['update_experiment', 'experiments'],
    ['destroy_experiment', 'experiments'],
    ['update_person', 'people'],
    ['destroy_person', 'people'],
    ['update_tag', 'tags'],
    ['destroy_tag', 'tags'],
    ['update_log_entry', 'log_entries'],
    ['destroy_log_entry', 'log_entries'],
    ['update_evidence', 'experiment_evidence'],
    ['destroy_evidence', 'experiment_evidence'],
    ['update_habit', 'habits'],
    ['destroy_habit', 'habits'],
    ['update_habit_miss', 'habit_misses'],
    ['destroy_habit_miss', 'habit_misses'],
    ['destroy_habit_log', 'habit_logs'],
    ['update_countdown', 'countdowns'],
    ['destroy_countdown', 'countdowns'],
    ['update_event', 'events'],
    ['destroy_event', 'events'],
    ['update_event_series', 'event_series'],
    ['destroy_event_series', 'event_series'],
    ['update_series_override', 'series_overrides'],
    ['destroy_series_override', 'series_overrides'],
    ['update_calendar', 'calendars'],
    ['destroy_calendar', 'calendars'],
    ['update_calendar_trip', 'calendar_trips'],
    ['destroy_calendar_trip', 'calendar_trips'],
    ['update_frozen_day', 'frozen_days'],
    ['destroy_frozen_day', 'frozen_days'],
    ['update_kanban_column', 'kanban_columns'],
    ['destroy_kanban_column', 'kanban_columns'],
    ['update_power_question', 'power_questions'],
    ['destroy_power_question', 'power_questions'],
    ['update_perspective', 'perspectives'],
    ['destroy_perspective', 'perspectives'],
    ['update_scratchpad', 'scratchpads'],
    ['update_review', 'reviews'],
    ['destroy_review', 'reviews'],
    ['save_review_template_draft', 'review_template_drafts'],
    ['answer_review_block_value', 'review_block_values'],
  ];

  it.each(TARGETS)('%s targets a row of %s', (action, table) => {
    expect(commandTargetKey({ action, identity: 'row-1' })).toBe(`${table}/row-1`);
  });

  it('gives every other action no target', () => {
    const targeted = new Set(TARGETS.map(([action]) => action));
    for (const action of KNOWN_SERVER_ACTIONS) {
      if (!targeted.has(action)) expect(commandTargetKey({ action, identity: 'row-1' }), action).toBeNull();
    }
  });

  it.each([[''], [7], [undefined], [{ id: 'x' }]])('gives no target for the identity %j', (identity) => {
    expect(commandTargetKey({ action: 'update_action', identity })).toBeNull();
  });
});

describe('revision targets', () => {
  it.each([
    ['save_review_template_draft', 'review_template_drafts', 'revision_id'],
    ['answer_review_block_value', 'review_block_values', 'revision_id'],
    ['publish_review_template', 'review_templates', 'head_revision'],
  ])('%s guards %s.%s', (action, table, field) => {
    expect(commandRevisionTarget({ action, identity: 'd1' })).toEqual({ table, field, key: 'd1' });
  });

  it('needs a text identity and a guarded action', () => {
    expect(commandRevisionTarget({ action: 'publish_review_template', identity: '' })).toEqual({
      table: 'review_templates',
      field: 'head_revision',
      key: '',
    });
    expect(commandRevisionTarget({ action: 'publish_review_template', identity: 3 })).toBeNull();
    expect(commandRevisionTarget({ action: 'publish_review_template' })).toBeNull();
    expect(commandRevisionTarget({ action: 'update_action', identity: 'a1' })).toBeNull();
  });
});
