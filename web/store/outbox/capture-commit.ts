// A quick-capture submission becomes one edit: the new action and one
// assignment per person, sent as one group of commands. The submission's own
// id is its replay key and its hash covers the whole submission, so the same
// submission made twice creates the action once and answers its id again.

import { wireCommandDigest } from '../../lib/wire-command-encoding';
import { newActionInput, newActionRow } from '../../engine/action-row';
import type { CaptureSubmission } from '../../engine/capture-submission';
import type { MutationRecord } from '../../engine/mutation-record';
import type { ByTable, RowOp } from '../../engine/row-op';
import { WorkspaceError } from '../../engine/workspace-error';
import { isVisiblePerson, submission as replayRecord, write } from './local-write';
import type { ServerCommand } from './operation-actions';
import { commandOf } from './queued-entry';
import { bucketMap, projectRows } from '../projection/workspace-projection';
import type { StoreCore } from '../store-core';

/** The most people one capture may assign. */
export const MAX_CAPTURE_ASSIGNEES = 99;

/** Stores the submission; answers the id of the action it creates (or created before). */
export async function commitCapture(store: StoreCore, capture: CaptureSubmission): Promise<string> {
  if (!isWellFormed(capture)) throw new WorkspaceError('invalid_capture');
  const { id, actionId, createdAt, assigneeIds } = capture;
  const hash = wireCommandDigest(capture);

  const earlier = await replayRecord(store, id);
  if (earlier !== null) {
    if (earlier.hash !== hash) throw new WorkspaceError('submission_identity_collision');
    return earlier.actionId ?? actionId;
  }
  const peopleKeys = [...new Set(assigneeIds.map((personId) => `people/${personId}`))];
  const { read, outbox } = await store.readEntries(['records', 'revisions'], peopleKeys);
  const people = projectRows(bucketMap(read, 'records'), bucketMap(read, 'revisions'), outbox.touching(peopleKeys), (key) =>
    key.startsWith('people/'),
  );
  if (!assigneeIds.every((personId) => isVisiblePerson(people, personId))) throw new WorkspaceError('missing_capture_assignee');

  const created = { id: actionId, title: capture.title.trim(), important: capture.important, weekly: capture.weekly, deadline: capture.deadline };
  const action = newActionRow(created);
  const mutation: MutationRecord = {
    id,
    action: 'createAction',
    args: { id: actionId, input: newActionInput(created), clientMutatedAt: createdAt },
    clientMutatedAt: createdAt,
  };
  const commands: ServerCommand[] = [
    commandOf(mutation)!,
    ...assigneeIds.map((personId) => ({
      action: 'add_assignee_to_action',
      identity: actionId,
      input: { personId, clientMutatedAt: createdAt },
    })),
  ];
  const byTable: ByTable = { actions: [{ type: 'upsert', key: `actions/${actionId}`, doc: action }] };
  if (assigneeIds.length > 0) {
    byTable.action_assignees = assigneeIds.map((personId): RowOp => ({
      type: 'upsert',
      key: `action_assignees/${actionId}/${personId}`,
      doc: { action_id: actionId, person_id: personId },
    }));
  }
  await write(store, byTable, mutation, { commands, submissionId: id, actionId, submissionHash: hash });
  return actionId;
}

function isWellFormed(capture: CaptureSubmission): boolean {
  const { id, actionId, title, assigneeIds } = capture as Partial<Record<keyof CaptureSubmission, unknown>>;
  if (typeof id !== 'string' || id === '' || typeof actionId !== 'string' || actionId === '') return false;
  if (typeof title !== 'string' || title.trim() === '') return false;
  return Array.isArray(assigneeIds) && assigneeIds.length <= MAX_CAPTURE_ASSIGNEES && new Set(assigneeIds).size === assigneeIds.length;
}
