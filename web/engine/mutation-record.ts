// An edit as the engine records it, and the three facts about edits that the
// store's queue relies on: which row an edit creates, which edits may be
// merged, and which revision a merged edit is checked against.

export interface MutationArgs {
  id?: unknown;
  /** camelCase fields of the edit. */
  input?: Record<string, unknown>;
  clientMutatedAt?: unknown;
  /** Some review operations carry more: reviewId, sectionId, templateId, … */
  [field: string]: unknown;
}

export interface MutationRecord {
  /** Random UUID of the edit. */
  id: string;
  /** The camelCase engine operation. */
  action: string;
  args: MutationArgs;
  /** ISO 8601 text. */
  clientMutatedAt: string;
  /** Record keys the edit brings back (an undo of a delete). */
  restoreKeys?: string[];
}

/**
 * The review template and entry operations: their ids and coalescing follow
 * their own rules, unlike the older review operations (createReview, …).
 */
const REVIEW_TEMPLATE_OPERATIONS: ReadonlySet<string> = new Set([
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
]);

const textOrNull = (value: unknown): string | null => (typeof value === 'string' ? value : null);

/** The id of the row the mutation creates, or null. */
export function introducedId(mutation: Pick<MutationRecord, 'action' | 'args'>): string | null {
  const { action, args } = mutation;
  switch (action) {
    case 'createReviewTemplate':
    case 'createReviewTemplateDraft':
    case 'startReviewEntry':
      return textOrNull(args.id);
    case 'publishReviewTemplate':
      return textOrNull(args.input?.versionId);
  }
  if (REVIEW_TEMPLATE_OPERATIONS.has(action)) return null;
  if (action.startsWith('create') || action === 'saveReviewSection') return textOrNull(args.id);
  return null;
}

const inputKeys = (args: MutationArgs) =>
  Object.keys(args.input ?? {})
    .sort()
    .join(',');

/**
 * Edits with the same key may be merged into one queued entry: the same
 * operation on the same row setting the same set of fields.
 */
export function coalesceKey(mutation: Pick<MutationRecord, 'action' | 'args'>): string | null {
  const { action, args } = mutation;
  switch (action) {
    case 'saveReviewTemplateDraft':
    case 'answerReviewBlockValue':
      return `${action}|${String(args.id)}|${inputKeys(args)}`;
    case 'setReviewSectionState': {
      const { reviewId, sectionId } = args;
      if (typeof reviewId !== 'string' || typeof sectionId !== 'string') return null;
      return `${action}|${reviewId},${sectionId}|${inputKeys(args)}`;
    }
  }
  if (REVIEW_TEMPLATE_OPERATIONS.has(action)) return null;
  if (typeof args.id !== 'string' || args.input == null || action.startsWith('create')) return null;
  return `${action}|${args.id}|${inputKeys(args)}`;
}

/**
 * The args of a merge of two edits: the later edit's, still checked against
 * the revision the earlier one expected (the row has not moved in between as
 * far as the service is concerned).
 */
export function mergeExpectedRevision(earlier: Pick<MutationRecord, 'args'>, later: Pick<MutationRecord, 'args'>): MutationArgs {
  const earlierInput = earlier.args.input;
  const laterInput = later.args.input;
  if (earlierInput == null || laterInput == null || laterInput.expectedRevision === undefined) return later.args;
  return { ...later.args, input: { ...laterInput, expectedRevision: earlierInput.expectedRevision } };
}
