// The open workspace's main screen, loaded lazily: its name, its actions
// (ticked, renamed and deleted in place, a new one typed into the field at
// the top), undo and redo from the keyboard, the switch back to the entry
// screen and the offer of an installed update. A read-only workspace shows
// the same list with every control disabled and says why.

import { compareStructural, computed } from 'mobx';
import { observer } from 'mobx-react-lite';
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { newActionInput, newActionRow } from '../engine/action-row';
import type { WorkspaceRow } from '../engine/record-key';
import { useSync } from '../engine/sync-context';
import type { RowTable } from '../engine/tables';
import { rowEdit, wasTakenBack, type EngineEdit, type WorkspaceEngine } from '../engine/workspace-engine';
import { traceBootStep } from '../lib/boot-trace';
import { randomUuid } from '../lib/random-uuid';
import { accountSettingsPages } from '../account';
import { openEntryScreen, syncErrorText } from '../sync';
import { ExportSection } from '../export';
import { SettingsScreen } from '../settings';
import { compareActions, sortOrderBeforeAll } from './action-order';
import { useShortcut } from './keymap';
import { useUiStore } from './store-provider';
import type { WorkspaceUpdater } from './workspace-updater';
import { UpdateBanner } from './update-banner';
import { DesktopUpdatesSection } from './desktop-updates-section';

export type { WorkspaceUpdater } from './workspace-updater';

export interface WorkspaceScreenProps {
  /** The desktop update controller, once there is one. */
  updater?: WorkspaceUpdater | null;
  /** Mounted with the screen (the window icon's follower, for one). */
  children?: ReactNode;
}

const TAKEN_BACK = 'Your last edit could not be saved, so it is no longer shown.';
const READ_ONLY_LINE = 'This workspace is read-only here: sign in to its account to edit it. What it holds is kept as it is.';

const isOpen = (row: WorkspaceRow | undefined): row is WorkspaceRow => row !== undefined && row.deleted_at == null;
const titleOf = (row: WorkspaceRow): string => (typeof row.title === 'string' ? row.title : '');

export const WorkspaceScreen = observer(function WorkspaceScreen({ updater = null, children }: WorkspaceScreenProps) {
  const { name, engine, root } = useSync();
  const ui = useUiStore();
  const [error, setError] = useState<string | null>(null);
  // The settings show in place of the actions, which stay mounted (a draft
  // typed into the new-action field is still there on the way back).
  const [settingsOpen, setSettingsOpen] = useState(false);
  const settingsButton = useRef<HTMLButtonElement>(null);
  const settingsWereOpen = useRef(false);
  const readOnly = engine.readOnly;

  // Back from the settings, the keyboard's place is the button that opened them.
  useEffect(() => {
    if (settingsWereOpen.current && !settingsOpen) settingsButton.current?.focus();
    settingsWereOpen.current = settingsOpen;
  }, [settingsOpen]);

  useEffect(() => {
    updater?.launch(ui.setDesktopUpdate);
  }, [updater, ui]);

  // Every edit reports its refusal in one line; the tables already show what
  // storage has. One function for the screen's life, so an edit re-renders
  // its own row only, never the rows' props.
  const run = useCallback((edit: () => Promise<unknown>) => {
    setError(null);
    edit().catch((failure: unknown) => setError(wasTakenBack(failure) ? `${TAKEN_BACK} ${syncErrorText(failure)}` : syncErrorText(failure)));
  }, []);
  // A read-only workspace says so once, in its line; the keys then do nothing.
  useShortcut('ctrl+z', () => {
    if (!engine.readOnly) run(() => engine.undo());
  });
  useShortcut('ctrl+shift+z', () => {
    if (!engine.readOnly) run(() => engine.redo());
  });

  const update = ui.desktopUpdate;
  const version = update?.version;
  return (
    // Marked as the open workspace's: while the account is being deleted it goes inert.
    <div className="workspace-screen" data-vault-workspace="">
      <header className="workspace-screen__header">
        <h1 className="workspace-screen__name">{name === '' ? 'Untitled workspace' : name}</h1>
        <div className="workspace-screen__tools">
          {settingsOpen ? null : (
            <button ref={settingsButton} type="button" className="button workspace-screen__settings" onClick={() => setSettingsOpen(true)}>
              Settings
            </button>
          )}
          <button type="button" className="button workspace-screen__switch" onClick={openEntryScreen}>
            Switch workspace
          </button>
        </div>
      </header>
      {settingsOpen ? (
        <main className="workspace-screen__body">
          <SettingsScreen
            onClose={() => setSettingsOpen(false)}
            generalSections={
              <>
                <ExportSection />
                <DesktopUpdatesSection updater={updater} />
              </>
            }
            pages={accountSettingsPages}
          />
        </main>
      ) : null}
      <main className="workspace-screen__body" hidden={settingsOpen}>
        {readOnly ? (
          <p className="workspace-screen__read-only" role="status">
            {READ_ONLY_LINE}
          </p>
        ) : null}
        {error !== null ? (
          <p className="workspace-screen__error" role="alert">
            {error}
          </p>
        ) : null}
        <section className="actions" aria-labelledby="actions-heading">
          <h2 id="actions-heading" className="actions__heading">
            Actions
          </h2>
          <NewActionField table={root.table('actions')} engine={engine} disabled={readOnly} run={run} />
          <ActionList table={root.table('actions')} engine={engine} disabled={readOnly} run={run} />
        </section>
      </main>
      {children}
      <UpdateBanner
        available={update?.phase === 'ready'}
        message={typeof version === 'string' ? `Halvane ${version} is ready.` : 'A new version is available.'}
        label="Restart now"
        onRelaunch={() => updater?.restart(ui.setDesktopUpdate)}
      />
    </div>
  );
});

type Run = (edit: () => Promise<unknown>) => void;

function NewActionField({ table, engine, disabled, run }: { table: RowTable; engine: WorkspaceEngine; disabled: boolean; run: Run }) {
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
}: {
  table: RowTable;
  engine: WorkspaceEngine;
  disabled: boolean;
  run: Run;
}) {
  // The order alone: a row's own change re-renders that row, not the list.
  const ids = useMemo(
    () =>
      computed(
        () =>
          table.rows
            .filter(isOpen)
            .sort(compareActions)
            .map((row) => String(row.id)),
        { equals: compareStructural },
      ),
    [table],
  );
  const shown = ids.get();
  const hydrated = engine.hydrated;
  const traced = useRef(false);
  useEffect(() => {
    if (!hydrated || traced.current) return;
    traced.current = true;
    traceBootStep('workspace:actionsShown', { count: shown.length });
  }, [hydrated, shown.length]);

  if (!hydrated) {
    return (
      <p className="actions__status" role="status" aria-busy="true">
        Loading actions…
      </p>
    );
  }
  if (shown.length === 0) return <p className="actions__status">No actions yet.</p>;
  return (
    <ul className="actions__list">
      {shown.map((id) => (
        <ActionRow key={id} id={id} table={table} engine={engine} disabled={disabled} run={run} />
      ))}
    </ul>
  );
});

const ActionRow = observer(function ActionRow({
  id,
  table,
  engine,
  disabled,
  run,
}: {
  id: string;
  table: RowTable;
  engine: WorkspaceEngine;
  disabled: boolean;
  run: Run;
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
    run(() => engine.mutate(edit));
  };

  return (
    <li className={done ? 'action action--done' : 'action'} data-action-id={id}>
      <input type="checkbox" className="action__done" aria-label={`Done: ${title}`} checked={done} disabled={disabled} onChange={toggle} />
      <input
        type="text"
        className="action__title"
        aria-label={`Title of ${title}`}
        value={draft}
        disabled={disabled}
        onFocus={() => (editing.current = true)}
        onChange={(event) => setDraft(event.target.value)}
        onBlur={commitTitle}
        onKeyDown={(event) => {
          if (event.key === 'Enter') event.currentTarget.blur();
          if (event.key === 'Escape') {
            editing.current = false;
            setDraft(title);
          }
        }}
      />
      <button type="button" className="button button--quiet action__delete" aria-label={`Delete ${title}`} disabled={disabled} onClick={remove}>
        Delete
      </button>
    </li>
  );
});

const updateInverse = (id: string, input: Record<string, unknown>): EngineEdit['inverse'] => ({ action: 'updateAction', args: { id, input } });
