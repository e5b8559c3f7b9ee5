import { describe, expect, it } from 'vitest';
import { coalesceKey, introducedId, mergeExpectedRevision, type MutationArgs } from './mutation-record';

const edit = (action: string, args: MutationArgs) => ({ action, args });

describe('introducedId', () => {
  it.each([
    ['createAction', { id: 'a1', input: {} }, 'a1'],
    ['createGoal', { id: 7 }, null],
    ['saveReviewSection', { id: 's1' }, 's1'],
    ['createReviewTemplate', { id: 't1' }, 't1'],
    ['createReviewTemplateDraft', { id: 'd1' }, 'd1'],
    ['startReviewEntry', { id: 'e1' }, 'e1'],
    ['publishReviewTemplate', { id: 't1', input: { versionId: 'v2' } }, 'v2'],
    ['publishReviewTemplate', { id: 't1' }, null],
    // Review template and entry operations create nothing of their own id, whatever the name says.
    ['createReviewBlockValue', { id: 'b1' }, null],
    ['saveReviewTemplateDraft', { id: 'd1' }, null],
    ['setReviewSectionState', { id: 'x' }, null],
    ['updateAction', { id: 'a1' }, null],
    ['captureHabitLog', { id: 'l1' }, null],
  ])('%s %j introduces %s', (action, args, id) => {
    expect(introducedId(edit(action, args))).toBe(id);
  });
});

describe('coalesceKey', () => {
  it.each([
    ['updateAction', { id: 'a1', input: { title: 'x', done: true } }, 'updateAction|a1|done,title'],
    ['addTagToAction', { id: 'a1', input: { tagId: 't1' } }, 'addTagToAction|a1|tagId'],
    ['updateAction', { id: 'a1', input: {} }, 'updateAction|a1|'],
    ['updateAction', { id: 'a1' }, null],
    ['updateAction', { id: 5, input: { title: 'x' } }, null],
    ['createAction', { id: 'a1', input: { title: 'x' } }, null],
    ['saveReviewTemplateDraft', { id: 'd1', input: { expectedRevision: 'r', document: {} } }, 'saveReviewTemplateDraft|d1|document,expectedRevision'],
    ['answerReviewBlockValue', { id: 'b1', input: { value: 1 } }, 'answerReviewBlockValue|b1|value'],
    ['setReviewSectionState', { reviewId: 'r1', sectionId: 's1', input: { open: true } }, 'setReviewSectionState|r1,s1|open'],
    ['setReviewSectionState', { reviewId: 'r1', input: { open: true } }, null],
    ['finishReviewEntry', { id: 'e1', input: { note: 'x' } }, null],
    ['publishReviewTemplate', { id: 't1', input: { versionId: 'v' } }, null],
  ])('%s %j has the key %s', (action, args, key) => {
    expect(coalesceKey(edit(action, args))).toBe(key);
  });

  it('sorts input keys by code unit', () => {
    expect(coalesceKey(edit('updateGoal', { id: 'g', input: { b: 1, B: 2, a: 3 } }))).toBe('updateGoal|g|B,a,b');
  });
});

describe('mergeExpectedRevision', () => {
  it('keeps the earlier expected revision under the later edit', () => {
    const earlier = { args: { id: 'd1', input: { document: 'old', expectedRevision: 'r1' } } };
    const later = { args: { id: 'd1', input: { document: 'new', expectedRevision: 'r2' }, clientMutatedAt: 't' } };
    expect(mergeExpectedRevision(earlier, later)).toEqual({ id: 'd1', input: { document: 'new', expectedRevision: 'r1' }, clientMutatedAt: 't' });
    expect(later.args.input.expectedRevision).toBe('r2');
  });

  it.each([
    ['the later input has no expected revision', { input: { a: 1, expectedRevision: 'r1' } }, { input: { a: 2 } }],
    ['the earlier edit has no input', {}, { input: { a: 2, expectedRevision: 'r2' } }],
    ['the later edit has no input', { input: { expectedRevision: 'r1' } }, { id: 'x' }],
  ])('answers the later args unchanged when %s', (_case, earlier, later) => {
    expect(mergeExpectedRevision({ args: earlier }, { args: later })).toBe(later);
  });
});
