// The workspace screen's actions: the new-action field and the list. The list
// draws only the rows near its view, so a workspace of 100,000 actions opens
// and edits as fast as one of ten: each row observes its own table row (an
// edit re-renders that row alone), and the order is sorted again only when a
// change can move a row.

import { defaultRangeExtractor, useVirtualizer, type Range } from '@tanstack/react-virtual';
import { computed, observable, onBecomeObserved, onBecomeUnobserved, runInAction, untracked } from 'mobx';
import { observer } from 'mobx-react-lite';
import { useCallback, useEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent, type RefObject } from 'react';
import { newActionInput, newActionRow } from '../engine/action-row';
import type { WorkspaceRow } from '../engine/record-key';
import type { RowTable } from '../engine/tables';
import { rowEdit, type EngineEdit, type WorkspaceEngine } from '../engine/workspace-engine';
import { traceBootStep } from '../lib/boot-trace';
import { randomUuid } from '../lib/random-uuid';
import { orderedIds, sortOrderBeforeAll, sortOrderOf } from './action-order';

/** Runs an edit and reports its refusal in the screen's one error line. */
export type Run = (edit: () => Promise<unknown>) => void;

/** A row's height in pixels as the stylesheet draws it (`.action`); rows are measured once drawn. */
const ROW_HEIGHT = 45;
/** Rows drawn beyond each edge of the view, so Tab and a quick scroll meet drawn rows. */
const OVERSCAN_ROWS = 10;

const estimateSize = () => ROW_HEIGHT;

const isOpen = (row: WorkspaceRow | undefined): row is WorkspaceRow => row !== undefined && row.deleted_at == null;
const titleOf = (row: WorkspaceRow): string => (typeof row.title === 'string' ? row.title : '');

/**
 * The ids of the open actions in the order the list shows them. A change that
 * leaves a row's id, sort order and open state as they were (a title, a tick)
 * is not even looked at beyond that row: the order is sorted again, from the
 * whole table, only after a change that can move a row. While nothing
 * observes the order, the table is not watched either.
 */
export function actionOrder(table: RowTable): () => readonly string[] {
  const moves = observable.box(0);
  // Once a move is told, the order is stale until it is sorted again: the
  // other rows of the same hydration need not tell it 100,000 times.
  let moved = false;
  let stop: (() => void) | null = null;
  onBecomeObserved(moves, () => {
    stop = table.observeRows((before, after) => {
      if (moved) return;
      if (isOpen(before) && isOpen(after) && sortOrderOf(before) === sortOrderOf(after)) return;
      if (!isOpen(before) && !isOpen(after)) return;
      moved = true;
      runInAction(() => moves.set(moves.get() + 1));
    });
  });
  onBecomeUnobserved(moves, () => {
    stop?.();
    stop = null;
  });
  const ordered = computed(() => {
    moves.get();
    moved = false;
    return untracked(() => orderedIds(table.rows.filter(isOpen)));
  });
  return () => ordered.get();
}

export function Actions({ table, engine, disabled, run }: { table: RowTable; engine: WorkspaceEngine; disabled: boolean; run: Run }) {
  // The action typed last: the list brings it into view once it is there.
  const [added, setAdded] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  // A workspace opened: the next keystroke is most likely a new action. Once,
  // when the screen opens, and only when nothing else holds the keyboard yet.
  const openedWritable = useRef(!disabled);
  useEffect(() => {
    const holder = document.activeElement;
    if (openedWritable.current && (holder === null || holder === document.body)) field.current?.focus();
  }, []);
  return (
    <section className="actions" aria-labelledby="actions-heading">
      <h2 id="actions-heading" className="actions__heading">
        Actions
      </h2>
      <NewActionField table={table} engine={engine} disabled={disabled} run={run} onCreated={setAdded} inputRef={field} />
      <ActionList table={table} engine={engine} disabled={disabled} run={run} added={added} newActionField={field} />
    </section>
  );
}

function NewActionField({
  table,
  engine,
  disabled,
  run,
  onCreated,
  inputRef,
}: {
  table: RowTable;
  engine: WorkspaceEngine;
  disabled: boolean;
  run: Run;
  onCreated: (id: string) => void;
  inputRef: RefObject<HTMLInputElement | null>;
}) {
  const [title, setTitle] = useState('');
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    const trimmed = title.trim();
    if (trimmed === '') return;
    const created = {
      id: randomUuid(),
      title: trimmed,
      important: false,
      weekly: false,
      deadline: null,
      sortOrder: sortOrderBeforeAll(table.rows.filter(isOpen)),
    };
    setTitle('');
    onCreated(created.id);
    run(() =>
      engine.mutate(
        rowEdit('actions', newActionRow(created), 'createAction', newActionInput(created), {
          action: 'destroyAction',
          args: { id: created.id, input: {} },
        }),
      ),
    );
  };
  return (
    <input
      ref={inputRef}
      className="actions__new"
      type="text"
      aria-label="New action"
      placeholder="Add an action and press Enter"
      value={title}
      disabled={disabled}
      onChange={(event) => setTitle(event.target.value)}
      onKeyDown={onKeyDown}
    />
  );
}

const ActionList = observer(function ActionList({
  table,
  engine,
  disabled,
  run,
  added,
  newActionField,
}: {
  table: RowTable;
  engine: WorkspaceEngine;
  disabled: boolean;
  run: Run;
  added: string | null;
  newActionField: RefObject<HTMLInputElement | null>;
}) {
  const order = useMemo(() => actionOrder(table), [table]);
  const shown = order();
  const list = useRef<HTMLUListElement>(null);
  // Where the keyboard goes once a deleted row is gone: the row after it (or
  // before it, for the last), or the new-action field when none is left.
  const [afterRemoval, setAfterRemoval] = useState<{ removed: string; next: string | null } | null>(null);
  const removing = useCallback(
    (id: string) => {
      const at = shown.indexOf(id);
      setAfterRemoval({ removed: id, next: shown[at + 1] ?? shown[at - 1] ?? null });
    },
    [shown],
  );
  useEffect(() => {
    if (afterRemoval === null || shown.includes(afterRemoval.removed)) return;
    setAfterRemoval(null);
    const { next } = afterRemoval;
    const target = next === null ? null : list.current?.querySelector<HTMLElement>(`[data-action-id="${CSS.escape(next)}"] .action__delete`);
    (target ?? newActionField.current)?.focus();
  }, [afterRemoval, shown, newActionField]);
  const hydrated = engine.hydrated;
  const traced = useRef(false);
  useEffect(() => {
    if (!hydrated || traced.current) return;
    traced.current = true;
    traceBootStep('workspace:actionsShown', { count: shown.length });
  }, [hydrated, shown.length]);

  // The row holding the keyboard stays drawn while it is scrolled away, so its
  // unsaved title and the focus itself are kept.
  const [focused, setFocused] = useState<string | null>(null);
  const focusedIndex = focused === null ? -1 : shown.indexOf(focused);
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      if (focusedIndex < 0 || drawn.includes(focusedIndex)) return drawn;
      return [...drawn, focusedIndex].sort((a, b) => a - b);
    },
    [focusedIndex],
  );
  const scroller = useRef<HTMLDivElement>(null);
  // Kept as long as the order is: the virtualizer measures every row anew
  // when its key function changes, and a focus moving between rows must not
  // cost that among 100,000.
  const itemKey = useCallback((index: number) => shown[index]!, [shown]);
  const rows = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    getItemKey: itemKey,
    overscan: OVERSCAN_ROWS,
    rangeExtractor,
  });

  const addedIndex = added === null ? -1 : shown.indexOf(added);
  const revealed = useRef<string | null>(null);
  useEffect(() => {
    if (addedIndex < 0 || revealed.current === added) return;
    revealed.current = added;
    rows.scrollToIndex(addedIndex, { align: 'auto' });
  }, [added, addedIndex, rows]);

  if (!hydrated) {
    return (
      <p className="actions__status" role="status" aria-busy="true">
        Loading actions…
      </p>
    );
  }
  if (shown.length === 0) return <p className="actions__status">No actions yet.</p>;
  const onFocus = (event: FocusEvent<HTMLUListElement>) => {
    const id = event.target.closest<HTMLElement>('[data-action-id]')?.dataset.actionId;
    if (id !== undefined) setFocused(id);
  };
  const onBlur = (event: FocusEvent<HTMLUListElement>) => {
    if (!(event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget))) setFocused(null);
  };
  return (
    <div ref={scroller} className="actions__scroller">
      <ul ref={list} className="actions__list" style={{ height: rows.getTotalSize() }} onFocus={onFocus} onBlur={onBlur}>
        {rows.getVirtualItems().map((item) => {
          const id = shown[item.index]!;
          return (
            <li
              key={id}
              ref={rows.measureElement}
              className="actions__row"
              data-index={item.index}
              data-action-id={id}
              aria-posinset={item.index + 1}
              aria-setsize={shown.length}
              style={{ transform: `translateY(${item.start}px)` }}
            >
              <ActionRow id={id} table={table} engine={engine} disabled={disabled} run={run} onRemoving={removing} />
            </li>
          );
        })}
      </ul>
    </div>
  );
});

const ActionRow = observer(function ActionRow({
  id,
  table,
  engine,
  disabled,
  run,
  onRemoving,
}: {
  id: string;
  table: RowTable;
  engine: WorkspaceEngine;
  disabled: boolean;
  run: Run;
  onRemoving: (id: string) => void;
}) {
  const row = table.get(id);
  const title = row === undefined ? '' : titleOf(row);
  const [draft, setDraft] = useState(title);
  const editing = useRef(false);
  useEffect(() => {
    if (!editing.current) setDraft(title);
  }, [title]);
  if (!isOpen(row)) return null;

  const done = row.done === true;
  const toggle = () =>
    run(() => engine.mutate(rowEdit('actions', { ...row, done: !done }, 'updateAction', { done: !done }, updateInverse(id, { done }))));
  // Enter commits too, and leaves the keyboard in the field; typing again edits on.
  const commitTitle = () => {
    editing.current = false;
    const next = draft.trim();
    if (next === '' || next === title) {
      setDraft(title);
      return;
    }
    run(() => engine.mutate(rowEdit('actions', { ...row, title: next }, 'updateAction', { title: next }, updateInverse(id, { title }))));
  };
  const remove = () => {
    const edit: EngineEdit = {
      action: 'destroyAction',
      args: { id, input: {} },
      byTable: { actions: [{ type: 'delete', key: `actions/${id}`, doc: { id } }] },
      inverse: { action: 'createAction', args: { id, input: { title } } },
    };
    onRemoving(id);
    run(() => engine.mutate(edit));
  };

  return (
    <div className={done ? 'action action--done' : 'action'}>
      <input type="checkbox" className="action__done" aria-label={`Done: ${title}`} checked={done} disabled={disabled} onChange={toggle} />
      <input
        type="text"
        className="action__title"
        aria-label={`Title of ${title}`}
        value={draft}
        disabled={disabled}
        onFocus={() => (editing.current = true)}
        onChange={(event) => {
          editing.current = true;
          setDraft(event.target.value);
        }}
        onBlur={commitTitle}
        onKeyDown={(event) => {
          if (event.key === 'Enter') commitTitle();
          if (event.key === 'Escape') {
            editing.current = false;
            setDraft(title);
          }
        }}
      />
      <button type="button" className="button button--quiet action__delete" aria-label={`Delete ${title}`} disabled={disabled} onClick={remove}>
        Delete
      </button>
    </div>
  );
});

const updateInverse = (id: string, input: Record<string, unknown>): EngineEdit['inverse'] => ({ action: 'updateAction', args: { id, input } });
