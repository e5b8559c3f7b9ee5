// The new-workspace dialog: a name and where the workspace lives, local or
// synced through the account. A synced one needs an account, so signed out
// the dialog offers the sign-in form in its place, and a way to read the
// account status again. Once the workspace it made is the publication
// owner's, it says so and offers only closing: a second Create would make a
// second workspace and vault.

import { type FormEvent, useRef, useState } from 'react';
import { signInToShownAccount } from '../../account';
import { EntryDialog, PasswordSignInForm } from '../../sync';

export type NewWorkspaceMode = 'local' | 'sync';

export interface NewWorkspaceDialogProps {
  accountId: string | null;
  busy: boolean;
  error: string | null;
  savedMode: NewWorkspaceMode | null;
  savedName: string | null;
  /** The workspace is made and its publication goes on without the dialog. */
  handedOver?: boolean;
  onClose: () => void;
  onCreate: (mode: NewWorkspaceMode, name: string) => void;
  onSignedIn: () => void;
  onRefresh: () => void;
}

const TITLE_ID = 'new-workspace-title';

/** A workspace's name keeps at most this many characters. */
export const WORKSPACE_NAME_MAX_LENGTH = 200;
export const NAME_NEEDED = 'Type a name for the workspace. Nothing was created.';
export const NAME_LIMIT_TEXT = `A workspace name keeps up to ${WORKSPACE_NAME_MAX_LENGTH} characters.`;
export const HANDED_OVER_TEXT =
  'This workspace is made and kept on this device. Its card in the list shows how its publication to your account goes; nothing more is created here.';

const MODES: { mode: NewWorkspaceMode; label: string; hint: string }[] = [
  { mode: 'local', label: 'Local', hint: 'Only on this device' },
  { mode: 'sync', label: 'Synced', hint: 'On this device and in your account' },
];

export function NewWorkspaceDialog({
  accountId,
  busy,
  error,
  savedMode,
  savedName,
  handedOver = false,
  onClose,
  onCreate,
  onSignedIn,
  onRefresh,
}: NewWorkspaceDialogProps) {
  const [mode, setMode] = useState<NewWorkspaceMode>(savedMode ?? 'local');
  const [name, setName] = useState(savedName ?? '');
  const [signingIn, setSigningIn] = useState(false);
  // Said by the dialog itself: a blank name never reaches the creation.
  const [nameNeeded, setNameNeeded] = useState(false);
  const nameField = useRef<HTMLInputElement>(null);
  const needsAccount = mode === 'sync' && accountId === null;
  const shownError = nameNeeded ? NAME_NEEDED : error;

  function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (busy || handedOver) return;
    if (name.trim() === '') {
      setNameNeeded(true);
      nameField.current?.focus();
      return;
    }
    onCreate(mode, name);
  }

  if (signingIn) {
    return (
      <EntryDialog id="new-workspace-dialog" labelledBy="password-sign-in-heading" busy={busy} onClose={() => setSigningIn(false)}>
        <PasswordSignInForm
          signIn={(email, password, signal) => signInToShownAccount(email, password, accountId, signal)}
          onSignedIn={() => {
            setSigningIn(false);
            onSignedIn();
          }}
          onCancel={() => setSigningIn(false)}
        />
      </EntryDialog>
    );
  }

  return (
    <EntryDialog id="new-workspace-dialog" labelledBy={TITLE_ID} busy={busy} onClose={() => !busy && onClose()}>
      <form className="new-workspace" onSubmit={submit}>
        <h2 id={TITLE_ID} className="entry-dialog__title">
          New workspace
        </h2>
        <label className="new-workspace__field">
          <span className="new-workspace__label">Name</span>
          <input
            ref={nameField}
            id="new-workspace-name"
            className="new-workspace__input"
            data-autofocus
            autoComplete="off"
            maxLength={WORKSPACE_NAME_MAX_LENGTH}
            readOnly={handedOver}
            aria-invalid={nameNeeded}
            aria-describedby={name.length >= WORKSPACE_NAME_MAX_LENGTH ? 'new-workspace-name-limit' : undefined}
            value={name}
            onChange={(event) => {
              setName(event.target.value);
              setNameNeeded(false);
            }}
          />
        </label>
        {name.length >= WORKSPACE_NAME_MAX_LENGTH && (
          <p id="new-workspace-name-limit" className="new-workspace__hint">
            {NAME_LIMIT_TEXT}
          </p>
        )}
        <fieldset className="new-workspace__modes">
          <legend className="new-workspace__label">Where to keep it</legend>
          {MODES.map((option) => (
            <label key={option.mode} className="new-workspace__mode">
              <input
                id={`new-workspace-mode-${option.mode}`}
                type="radio"
                name="new-workspace-mode"
                value={option.mode}
                checked={mode === option.mode}
                disabled={handedOver}
                onChange={() => setMode(option.mode)}
              />
              <span>
                <span className="new-workspace__mode-label">{option.label}</span>
                <span className="new-workspace__mode-hint">{option.hint}</span>
              </span>
            </label>
          ))}
        </fieldset>
        {needsAccount && (
          <div id="new-workspace-account" className="new-workspace__account">
            <p className="entry-dialog__text">Sign in to keep a synced workspace in your account.</p>
            <div className="entry-dialog__actions">
              <button id="new-workspace-refresh" type="button" className="entry-button entry-button--secondary" disabled={busy} onClick={onRefresh}>
                Refresh account status
              </button>
              <button
                id="new-workspace-sign-in"
                type="button"
                className="entry-button entry-button--secondary"
                disabled={busy}
                onClick={() => setSigningIn(true)}
              >
                Sign in
              </button>
            </div>
          </div>
        )}
        {busy && (
          <p className="entry-dialog__status" role="status">
            Creating your workspace…
          </p>
        )}
        {shownError !== null && (
          <p id="new-workspace-error" className="entry-dialog__error" role="alert">
            {shownError}
          </p>
        )}
        {handedOver && !busy && (
          <p id="new-workspace-handed-over" className="entry-dialog__status" role="status">
            {HANDED_OVER_TEXT}
          </p>
        )}
        <div className="entry-dialog__actions">
          <button id="new-workspace-cancel" type="button" className="entry-button entry-button--secondary" disabled={busy} onClick={onClose}>
            {handedOver ? 'Close' : 'Cancel'}
          </button>
          {!handedOver && (
            <button id="new-workspace-create" type="submit" className="entry-button entry-button--primary" disabled={busy}>
              Create workspace
            </button>
          )}
        </div>
      </form>
    </EntryDialog>
  );
}
