import { describe, expect, it } from 'vitest';
import type { RowOp } from '../../engine/row-op';
import { WorkspaceError } from '../../engine/workspace-error';
import { assertOp } from './record-identity';

describe('assertOp', () => {
  it.each<[string, string, RowOp]>([
    ['an upsert keyed by its id', 'actions', { type: 'upsert', key: 'actions/a1', doc: { id: 'a1', title: 'x' } }],
    ['a join upsert keyed by both ids', 'action_tags', { type: 'upsert', key: 'action_tags/a1/t1', doc: { action_id: 'a1', tag_id: 't1' } }],
    ['a delete with its id only', 'actions', { type: 'delete', key: 'actions/a1', doc: { id: 'a1' } }],
    // A delete's doc is not checked against its key.
    ['a delete whose doc names another row', 'actions', { type: 'delete', key: 'actions/a1', doc: { id: 'other' } }],
  ])('accepts %s', (_case, table, operation) => {
    expect(() => assertOp(table, operation)).not.toThrow();
  });

  it.each<[string, string, RowOp]>([
    ['a table the workspace does not have', 'future_table', { type: 'upsert', key: 'future_table/f', doc: { id: 'f' } }],
    ['a key of another table', 'actions', { type: 'upsert', key: 'goals/a1', doc: { id: 'a1' } }],
    ['a key that only begins with the table name', 'actions', { type: 'delete', key: 'actionsX/a1', doc: { id: 'a1' } }],
    ['a key that is not a text', 'actions', { type: 'delete', key: 7 as unknown as string, doc: { id: 'a1' } }],
    ['an upsert under the key of another row', 'actions', { type: 'upsert', key: 'actions/a2', doc: { id: 'a1' } }],
    ['a join upsert with its ids swapped', 'action_tags', { type: 'upsert', key: 'action_tags/t1/a1', doc: { action_id: 'a1', tag_id: 't1' } }],
  ])('refuses %s with invalid_record_identity', (_case, table, operation) => {
    expect(() => assertOp(table, operation)).toThrow(new WorkspaceError('invalid_record_identity'));
    try {
      assertOp(table, operation);
    } catch (error) {
      expect((error as WorkspaceError).reason).toBe('invalid_record_identity');
    }
  });

  it('lets the plain identity error through for a row without its identity', () => {
    const operation: RowOp = { type: 'upsert', key: 'actions/a1', doc: { title: 'no id' } };
    let thrown: unknown;
    try {
      assertOp('actions', operation);
    } catch (error) {
      thrown = error;
    }
    expect(thrown).toBeInstanceOf(Error);
    expect(thrown).not.toBeInstanceOf(WorkspaceError);
    expect((thrown as Error).message).toBe('Invalid workspace record identity');
  });
});
