// The vocabulary between the engine's edits and the service's commands: which
// operations can be queued, the server action of each, how its command is
// shaped from the edit's args, and which row an action targets or guards with
// a revision. Pure data and functions; nothing here touches storage.

import type { MutationArgs } from '../../engine/mutation-record';

/** The engine operations that can be queued, in table order. */
export const LOCAL_OPERATIONS = [
  'createAction',
  'updateAction',
  'destroyAction',
  'createActionSkip',
  'updateActionSkip',
  'destroyActionSkip',
  'createKestBlock',
  'updateKestBlock',
  'destroyKestBlock',
  'archiveKestBlock',
  'unarchiveKestBlock',
  'createGoal',
  'updateGoal',
  'destroyGoal',
  'createCategory',
  'updateCategory',
  'destroyCategory',
  'updateUserSettings',
  'upsertUserSettings',
  'createTag',
  'updateTag',
  'destroyTag',
  'createKanbanColumn',
  'updateKanbanColumn',
  'destroyKanbanColumn',
  'createPowerQuestion',
  'updatePowerQuestion',
  'destroyPowerQuestion',
  'createPerspective',
  'updatePerspective',
  'destroyPerspective',
  'addTagToAction',
  'removeTagFromAction',
  'createLogEntry',
  'updateLogEntry',
  'destroyLogEntry',
  'createScratchpad',
  'updateScratchpad',
  'createPerson',
  'createCountdown',
  'createEvent',
  'updateEvent',
  'destroyEvent',
  'createEventSeries',
  'updateEventSeries',
  'destroyEventSeries',
  'createSeriesOverride',
  'updateSeriesOverride',
  'destroySeriesOverride',
  'createCalendar',
  'updateCalendar',
  'destroyCalendar',
  'createCalendarTrip',
  'updateCalendarTrip',
  'destroyCalendarTrip',
  'updateCountdown',
  'destroyCountdown',
  'updatePerson',
  'destroyPerson',
  'createHabit',
  'updateHabit',
  'destroyHabit',
  'pauseHabit',
  'resumeHabit',
  'captureHabitLog',
  'destroyHabitLog',
  'createHabitMiss',
  'updateHabitMiss',
  'destroyHabitMiss',
  'createFrozenDay',
  'updateFrozenDay',
  'destroyFrozenDay',
  'archiveGoal',
  'unarchiveGoal',
  'createEvidence',
  'updateEvidence',
  'destroyEvidence',
  'addAssigneeToAction',
  'removeAssigneeFromAction',
  'addGoalToCategory',
  'removeGoalFromCategory',
  'addCategoryToGoal',
  'removeCategoryFromGoal',
  'addCategoryToKestBlock',
  'removeCategoryFromKestBlock',
  'addGoalToKestBlock',
  'removeGoalFromKestBlock',
  'createExperiment',
  'updateExperiment',
  'destroyExperiment',
  'addCategoryToExperiment',
  'removeCategoryFromExperiment',
  'addGoalToExperiment',
  'removeGoalFromExperiment',
  'createReview',
  'updateReview',
  'saveReviewSection',
  'completeReview',
  'reopenReview',
  'destroyReview',
  'createReviewTemplate',
  'archiveReviewTemplate',
  'restoreReviewTemplate',
  'publishReviewTemplate',
  'createReviewTemplateDraft',
  'saveReviewTemplateDraft',
  'startReviewEntry',
  'finishReviewEntry',
  'reopenReviewEntry',
  'setReviewSectionState',
  'createReviewBlockValue',
  'answerReviewBlockValue',
  'capturePlannedAction',
] as const;

export type LocalOperation = (typeof LOCAL_OPERATIONS)[number];

export interface ServerCommand {
  /** The server action, snake_case. */
  action: string;
  /** The row acted on (a text), for shapes that have one. */
  identity?: unknown;
  /** camelCase fields. */
  input?: Record<string, unknown>;
  /** Fields the service answers with. */
  fields?: string[];
}

export type CommandShape = Omit<ServerCommand, 'action'>;

/** Every capital letter becomes "_" and its lower case. */
export const snakeCase = (name: string): string => name.replace(/[A-Z]/g, (capital) => `_${capital.toLowerCase()}`);

const SERVER_ACTIONS: ReadonlyMap<string, string> = new Map(LOCAL_OPERATIONS.map((operation) => [operation, snakeCase(operation)]));

/** The server actions the service knows from this build. */
export const KNOWN_SERVER_ACTIONS: ReadonlySet<string> = new Set(SERVER_ACTIONS.values());

/** The server action of an operation, or null for one that cannot be queued. */
export function serverAction(operation: string): string | null {
  return SERVER_ACTIONS.get(operation) ?? null;
}

// The table of the one existing row each changing action acts on.
const TARGET_TABLES: ReadonlyMap<string, string> = new Map(
  Object.entries({
    actions: ['update_action', 'destroy_action'],
    action_skips: ['update_action_skip', 'destroy_action_skip'],
    kest_blocks: ['update_kest_block', 'destroy_kest_block', 'archive_kest_block', 'unarchive_kest_block'],
    goals: ['update_goal', 'destroy_goal', 'archive_goal', 'unarchive_goal'],
    categories: ['update_category', 'destroy_category'],
    experiments: ['update_experiment', 'destroy_experiment'],
    people: ['update_person', 'destroy_person'],
    tags: ['update_tag', 'destroy_tag'],
    log_entries: ['update_log_entry', 'destroy_log_entry'],
    experiment_evidence: ['update_evidence', 'destroy_evidence'],
    habits: ['update_habit', 'destroy_habit'],
    habit_misses: ['update_habit_miss', 'destroy_habit_miss'],
    habit_logs: ['destroy_habit_log'],
    countdowns: ['update_countdown', 'destroy_countdown'],
    events: ['update_event', 'destroy_event'],
    event_series: ['update_event_series', 'destroy_event_series'],
    series_overrides: ['update_series_override', 'destroy_series_override'],
    calendars: ['update_calendar', 'destroy_calendar'],
    calendar_trips: ['update_calendar_trip', 'destroy_calendar_trip'],
    frozen_days: ['update_frozen_day', 'destroy_frozen_day'],
    kanban_columns: ['update_kanban_column', 'destroy_kanban_column'],
    power_questions: ['update_power_question', 'destroy_power_question'],
    perspectives: ['update_perspective', 'destroy_perspective'],
    scratchpads: ['update_scratchpad'],
    reviews: ['update_review', 'destroy_review'],
    review_template_drafts: ['save_review_template_draft'],
    review_block_values: ['answer_review_block_value'],
  }).flatMap(([table, actions]) => actions.map((action) => [action, table] as const)),
);

export interface RevisionTarget {
  table: string;
  field: string;
  key: string;
}

// Actions guarded by an expected revision: the input's expectedRevision is
// the revision of this field the client last saw.
const REVISION_FIELDS: ReadonlyMap<string, { table: string; field: string }> = new Map([
  ['save_review_template_draft', { table: 'review_template_drafts', field: 'revision_id' }],
  ['answer_review_block_value', { table: 'review_block_values', field: 'revision_id' }],
  ['publish_review_template', { table: 'review_templates', field: 'head_revision' }],
]);

/** "table/identity" of the row the command changes, or null. */
export function commandTargetKey(command: Pick<ServerCommand, 'action' | 'identity'>): string | null {
  const table = TARGET_TABLES.get(command.action);
  if (table === undefined || typeof command.identity !== 'string' || command.identity === '') return null;
  return `${table}/${command.identity}`;
}

/** The guarded row field of the command, or null. */
export function commandRevisionTarget(command: Pick<ServerCommand, 'action' | 'identity'>): RevisionTarget | null {
  const target = REVISION_FIELDS.get(command.action);
  if (target === undefined || typeof command.identity !== 'string') return null;
  return { table: target.table, field: target.field, key: command.identity };
}

// Operations whose shape is not told by their name's first word.
const REVIEW_SHAPES: ReadonlyMap<string, (args: MutationArgs) => CommandShape> = new Map<string, (args: MutationArgs) => CommandShape>([
  ['createReviewTemplate', (args: MutationArgs) => ({ input: withId(args) })],
  ['createReviewBlockValue', (args: MutationArgs) => ({ input: withId(args) })],
  ['archiveReviewTemplate', (args: MutationArgs) => identified(args, {})],
  ['restoreReviewTemplate', (args: MutationArgs) => identified(args, {})],
  ['publishReviewTemplate', (args: MutationArgs) => identified(args, { input: inputOf(args) })],
  ['saveReviewTemplateDraft', (args: MutationArgs) => identified(args, { input: inputOf(args) })],
  ['answerReviewBlockValue', (args: MutationArgs) => identified(args, { input: inputOf(args) })],
  [
    'createReviewTemplateDraft',
    ({ id, templateId, baseVersionId, document, revisionId }: MutationArgs) => ({
      input: { id, templateId, baseVersionId, document, revisionId },
    }),
  ],
  ['startReviewEntry', (args: MutationArgs) => ({ input: withTime(args, withId(args)) })],
  ['finishReviewEntry', (args: MutationArgs) => identified(args, { input: withTime(args, inputOf(args)) })],
  ['reopenReviewEntry', (args: MutationArgs) => identified(args, { input: withTime(args, inputOf(args)) })],
  [
    'setReviewSectionState',
    (args: MutationArgs) => ({
      input: withTime(args, {
        ...(isSet(args.id) ? { id: args.id } : {}),
        reviewId: args.reviewId,
        sectionId: args.sectionId,
        ...args.input,
      }),
    }),
  ],
  [
    'capturePlannedAction',
    (args: MutationArgs) => ({
      input: withTime(args, { id: args.id, title: args.title, deadline: args.deadline, weekly: args.weekly, tagId: args.tagId }),
    }),
  ],
]);

/** Operations whose command also asks the service for these fields. */
const ANSWER_FIELDS: ReadonlySet<string> = new Set(['createReviewBlockValue', 'answerReviewBlockValue']);

/**
 * The identity, input and fields of the command for an edit; the caller adds
 * the action. The first rule that matches the operation wins.
 */
export function commandShape(operation: string, args: MutationArgs | null | undefined): CommandShape {
  if (!SERVER_ACTIONS.has(operation)) throw new Error(`unsupported local command: ${operation}`);
  const given = args ?? {};
  const shape = REVIEW_SHAPES.get(operation)?.(given) ?? shapeByVerb(operation, given);
  if (ANSWER_FIELDS.has(operation)) shape.fields = ['revisionId', 'value'];
  return shape;
}

function shapeByVerb(operation: string, args: MutationArgs): CommandShape {
  if (operation.startsWith('capture')) return { input: withTime(args, inputOf(args)) };
  if (operation.startsWith('create') || operation.startsWith('save')) return { input: withTime(args, withId(args)) };
  if (operation.startsWith('upsert')) return { input: withTime(args, inputOf(args)) };
  if (operation.startsWith('destroy')) {
    return identified(args, args.clientMutatedAt !== undefined ? { input: { clientMutatedAt: args.clientMutatedAt } } : {});
  }
  // update, archive, unarchive, add, remove, pause, resume, complete, reopen
  return identified(args, { input: withTime(args, inputOf(args)) });
}

const isSet = (value: unknown) => value !== undefined && value !== null;

const inputOf = (args: MutationArgs): Record<string, unknown> => ({ ...args.input });

const withId = (args: MutationArgs): Record<string, unknown> => (isSet(args.id) ? { ...args.input, id: args.id } : inputOf(args));

const withTime = (args: MutationArgs, input: Record<string, unknown>): Record<string, unknown> =>
  args.clientMutatedAt !== undefined ? { ...input, clientMutatedAt: args.clientMutatedAt } : input;

const identified = (args: MutationArgs, shape: CommandShape): CommandShape => (args.id !== undefined ? { identity: args.id, ...shape } : shape);
