// The row a new action starts as, and the input of its createAction, in one
// place: quick capture and the workspace screen's new-action field make the
// same action, so the service and every view see one shape.

import type { WorkspaceRow } from './record-key';

export interface NewAction {
  id: string;
  /** Already trimmed. */
  title: string;
  important: unknown;
  weekly: unknown;
  deadline: unknown;
  /** Where it goes among the actions; 0 (first, for quick capture) when not given. */
  sortOrder?: number;
}

/** The whole row of a new action: open, unfiled, first in its lists. */
export function newActionRow({ id, title, important, weekly, deadline, sortOrder = 0 }: NewAction): WorkspaceRow {
  return {
    id,
    title,
    done: false,
    important,
    weekly,
    deadline,
    kest_block_id: null,
    category_id: null,
    parent_action_id: null,
    sort_order: sortOrder,
    kanban_column_id: null,
    kanban_sort_order: 0,
  };
}

/** The camelCase input of the createAction that makes that row. */
export function newActionInput({ title, important, weekly, deadline, sortOrder = 0 }: NewAction): Record<string, unknown> {
  return { title, important, weekly, deadline, sortOrder };
}
