// Deleting the account from the account page. While it runs the open
// workspace's screen is inert, so nothing can be edited for an account that
// is going away. After the service confirms, the device signs out; the
// workspaces on this device are kept (a local one never belonged to the
// account, and a synced copy stays readable until the user removes it).
// The request has a deadline of its own and an account change aborts it;
// the screen is given back the moment it ends, whatever its outcome.

import { useContext, useRef, useState } from 'react';
import { createPortal, flushSync } from 'react-dom';
import { SyncContext } from '../../engine/sync-context';
import {
  apiFetch,
  assertCanSwitchWorkspace,
  EntryDialog,
  firstErrorMessage,
  openEntryScreen,
  requestWithin,
  RPC_PATH,
  RpcClient,
  syncSessionsByEngine,
  type RpcReply,
} from '../../sync';
import { readAuthProfile, type AuthProfile } from '../account-session';
import { signOutEndedSession } from '../account-switch';
import { accountCredential, fenceAccountWork, type AccountFence } from '../credential-generation';
import { currentAccessToken } from '../stored-session';
import { ACCOUNT_CHANGED } from './account-profile-request';

export const CONFIRMATION_WORD = 'DELETE';
export const VAULT_WORKSPACE_ATTRIBUTE = 'data-vault-workspace';
export const SESSION_EXPIRED = 'Your session has expired. Sign in again, then come back here.';
export const NOT_DELETED = 'The account could not be deleted. Try again.';
export const DELETE_UNREACHABLE = 'Could not reach the server. Check your connection and try again.';
/** The service deletes everything the account holds before it answers: longer than a small request. */
export const ACCOUNT_DELETION_TIMEOUT_MS = 30_000;
export const DELETION_TIMED_OUT =
  'The service did not answer in time, so this device cannot tell whether your account was deleted. You are still signed in here and your workspaces on this device are kept; try again.';

const DIALOG_ID = 'settings-delete-account-dialog';

/** Makes every workspace element inert; answers the function that gives each its own earlier state back. */
export function makeWorkspacesInert(): () => void {
  const elements = [...document.querySelectorAll<HTMLElement>(`[${VAULT_WORKSPACE_ATTRIBUTE}]`)];
  const earlier = elements.map((element) => element.inert);
  for (const element of elements) element.inert = true;
  return () => elements.forEach((element, i) => (element.inert = earlier[i]!));
}

const messageOf = (error: unknown): string => (error instanceof Error && error.message !== '' ? error.message : DELETE_UNREACHABLE);

export function DeleteAccountSection({ profile }: { profile: AuthProfile }) {
  const engine = useContext(SyncContext)?.engine;
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [confirmed, setConfirmed] = useState(false);
  const [word, setWord] = useState('');
  // Shown in the dialog while it is open, else on the page.
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  // The switch guards count an open modal as a draft in progress: the dialog is gone from the page before they run.
  const close = () => flushSync(() => setOpen(false));
  const failAndReopen = (message: string) => {
    setError(message);
    setOpen(true);
  };

  async function deleteAccount(): Promise<void> {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    const restore = makeWorkspacesInert();
    let inert = true;
    const giveScreenBack = () => {
      if (inert) restore();
      inert = false;
    };
    let fence: AccountFence | null = null;
    try {
      const credential = accountCredential(profile.id);
      if (currentAccessToken() === null || credential === null || readAuthProfile()?.id !== profile.id) {
        setError(SESSION_EXPIRED);
        return;
      }
      fence = fenceAccountWork(profile.id);
      const session = engine === undefined ? undefined : syncSessionsByEngine.get(engine);
      if (session !== undefined) {
        close();
        await assertCanSwitchWorkspace();
      }
      const unchanged = () => accountCredential(profile.id)?.generation === credential.generation;
      if (!unchanged()) throw new Error(ACCOUNT_CHANGED);
      let reply: RpcReply;
      try {
        reply = await requestWithin(apiFetch, ACCOUNT_DELETION_TIMEOUT_MS, fence.signal, DELETION_TIMED_OUT, (fetch) =>
          new RpcClient(RPC_PATH, fetch).run(
            { action: 'delete_own_account', identity: profile.id },
            { headers: { Authorization: `Bearer ${credential.token}` } },
          ),
        );
      } catch (failure) {
        // An account change aborts the request: say so rather than what the abort said.
        if (!unchanged()) return failAndReopen(ACCOUNT_CHANGED);
        throw failure;
      } finally {
        giveScreenBack();
      }
      if (!unchanged()) return failAndReopen(ACCOUNT_CHANGED);
      if (reply.success !== true) return failAndReopen(firstErrorMessage(reply.errors, NOT_DELETED));
      close();
      // The account is gone, and its session with it: what is left is this
      // device's sign-out, whatever the switch guards say (they only hold the
      // screen). Its failure is the sign-out's own sentence; asking to delete
      // again would not help.
      try {
        await signOutEndedSession();
      } catch (failure) {
        setError(messageOf(failure));
        return;
      }
      await session?.refresh();
    } catch (failure) {
      failAndReopen(messageOf(failure));
    } finally {
      giveScreenBack();
      fence?.release();
      running.current = false;
      setBusy(false);
    }
  }

  return (
    <section id="settings-delete-account" className="account-page__box account-page__box--danger" aria-labelledby="settings-delete-account-heading">
      <h4 id="settings-delete-account-heading" className="account-page__box-heading">
        Delete account
      </h4>
      <p className="account-page__text">
        Permanently delete <strong>{profile.email}</strong> and its synced content. This cannot be undone.
      </p>
      {error !== null && !open && (
        <p className="account-page__error" role="alert">
          {error}
        </p>
      )}
      <div className="account-page__row">
        <button
          id="settings-delete-account-open"
          type="button"
          className="button account-page__button account-page__button--danger"
          disabled={busy}
          onClick={() => {
            setError(null);
            setOpen(true);
          }}
        >
          {busy ? 'Deleting account…' : 'Delete my account…'}
        </button>
      </div>
      {open &&
        createPortal(
          <DeleteAccountDialog
            email={profile.email}
            busy={busy}
            confirmed={confirmed}
            word={word}
            error={error}
            onConfirmedChange={setConfirmed}
            onWordChange={setWord}
            onClose={() => {
              if (running.current) return;
              setError(null);
              setOpen(false);
            }}
            onDelete={() => void deleteAccount()}
          />,
          document.body,
        )}
    </section>
  );
}

export interface DeleteAccountDialogProps {
  email: string;
  busy: boolean;
  confirmed: boolean;
  word: string;
  error: string | null;
  onConfirmedChange(confirmed: boolean): void;
  onWordChange(word: string): void;
  onClose(): void;
  onDelete(): void;
}

export function DeleteAccountDialog({
  email,
  busy,
  confirmed,
  word,
  error,
  onConfirmedChange,
  onWordChange,
  onClose,
  onDelete,
}: DeleteAccountDialogProps) {
  const matches = word.trim() === CONFIRMATION_WORD;
  return (
    <EntryDialog id={DIALOG_ID} role="alertdialog" labelledBy={`${DIALOG_ID}-heading`} busy={busy} onClose={onClose}>
      <form
        className="delete-account"
        aria-describedby={`${DIALOG_ID}-text`}
        onSubmit={(event) => {
          event.preventDefault();
          if (confirmed && matches && !busy) onDelete();
        }}
      >
        <h2 id={`${DIALOG_ID}-heading`} className="entry-dialog__title">
          Delete your account?
        </h2>
        <div id={`${DIALOG_ID}-text`} className="delete-account__text">
          <p className="entry-dialog__text">
            This deletes the account <strong>{email}</strong> and its synced projects, actions, habits, reviews, notes and log entries.
          </p>
          <p className="entry-dialog__text">
            Accounting and security records have separate retention periods. Remove offline copies on other devices yourself. This cannot be undone.
          </p>
        </div>
        <label className="delete-account__check">
          <input
            id={`${DIALOG_ID}-understood`}
            type="checkbox"
            checked={confirmed}
            disabled={busy}
            onChange={(event) => onConfirmedChange(event.target.checked)}
          />
          <span>I understand this permanently deletes my account and all of its data.</span>
        </label>
        <label className="delete-account__field">
          <span>
            Type <strong>{CONFIRMATION_WORD}</strong> to confirm
          </span>
          <input
            id={`${DIALOG_ID}-word`}
            className="delete-account__input"
            type="text"
            autoComplete="off"
            spellCheck={false}
            value={word}
            disabled={!confirmed || busy}
            onChange={(event) => onWordChange(event.target.value)}
          />
        </label>
        {error !== null && (
          <p className="entry-dialog__error" role="alert">
            {error}
          </p>
        )}
        <div className="entry-dialog__actions">
          <button id={`${DIALOG_ID}-cancel`} type="button" className="entry-button entry-button--secondary" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button id={`${DIALOG_ID}-submit`} type="submit" className="entry-button entry-button--danger" disabled={!confirmed || !matches || busy}>
            {busy ? 'Deleting…' : 'Delete my account'}
          </button>
        </div>
      </form>
    </EntryDialog>
  );
}

/** Where the delete section would be while the session cannot be used: a way to sign in first. */
export function DeleteAccountPlaceholder() {
  const context = useContext(SyncContext);
  return (
    <section className="account-page__box" aria-labelledby="settings-delete-account-placeholder-heading">
      <h4 id="settings-delete-account-placeholder-heading" className="account-page__box-heading">
        Delete account
      </h4>
      <p className="account-page__text">Sign in to delete your account.</p>
      <div className="account-page__row">
        <button type="button" className="button account-page__button" onClick={() => (context === null ? openEntryScreen() : context.signIn())}>
          Sign in
        </button>
      </div>
    </section>
  );
}
