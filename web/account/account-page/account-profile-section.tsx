// The settings page "account": the signed-in account's e-mail and display
// name, signing in again when the session lapsed, creating an account or
// signing in when there is none, and deleting the account.

import { useCallback, useContext, useEffect, useRef, useState, type FormEvent } from 'react';
import { SyncContext } from '../../engine/sync-context';
import { traceFailure } from '../../lib/boot-trace';
import { openEntryScreen, PasswordSignInForm, siteUrl, syncSessionsByEngine, withOrigin } from '../../sync';
import type { AuthProfile } from '../account-session';
import { signInToShownAccount } from '../account-switch';
import { accountProfileRequest, serverErrorMessage } from './account-profile-request';
import { DeleteAccountSection, DeleteAccountPlaceholder } from './delete-account';
import { useSignedInProfile } from './signed-in-profile';
import './account-page.css';

export const NAME_MAX_LENGTH = 120;
const SIGN_IN_ID_PREFIX = 'settings-account-sign-in';

/** Signs in for the page, then lets the open workspace's sync session read its status again. */
function useSignInForPage(): (email: string, password: string, shownAccountId: string | undefined, signal?: AbortSignal) => Promise<void> {
  const engine = useContext(SyncContext)?.engine;
  return useCallback(
    async (email, password, shownAccountId, signal) => {
      // The form's Cancel ends the attempt through its signal, as on the entry screen.
      await signInToShownAccount(email, password, shownAccountId, signal);
      const session = engine === undefined ? undefined : syncSessionsByEngine.get(engine);
      // The sign-in itself succeeded; a session that cannot re-read says so on its own.
      await session?.refresh().catch((error: unknown) => traceFailure('account:sessionRefreshFailed', error));
    },
    [engine],
  );
}

export function AccountProfileSection() {
  const profile = useSignedInProfile(true);
  const live = useSignedInProfile(false);
  return (
    <section id="settings-account" className="account-page">
      <p className="account-page__lead">Your profile applies to every vault in this account.</p>
      {profile === null ? (
        <AccountSignInSection />
      ) : (
        <>
          <AccountDetailsForm key={profile.id} profile={profile} />
          {live !== null && live.id === profile.id ? <DeleteAccountSection key={live.id} profile={live} /> : <DeleteAccountPlaceholder />}
        </>
      )}
    </section>
  );
}

export function AccountDetailsForm({ profile }: { profile: AuthProfile }) {
  const accountId = profile.id;
  const [name, setName] = useState('');
  const [savedName, setSavedName] = useState('');
  const [loading, setLoading] = useState(true);
  // The last fetch failed: the form offers to fetch again.
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reauthenticating, setReauthenticating] = useState(false);
  // Each fetch is numbered; an older one's answer, or one after unmounting, is dropped.
  const fetches = useRef(0);

  const fetchProfile = useCallback(() => {
    const fetch = ++fetches.current;
    setLoading(true);
    setLoadFailed(false);
    setError(null);
    accountProfileRequest(accountId).then(
      (reply) => {
        if (fetch !== fetches.current) return;
        setName(reply.name ?? '');
        setSavedName(reply.name ?? '');
        setLoading(false);
      },
      (failure: unknown) => {
        if (fetch !== fetches.current) return;
        setError(serverErrorMessage(failure));
        setLoadFailed(true);
        setLoading(false);
      },
    );
  }, [accountId]);

  useEffect(() => {
    fetchProfile();
    return () => {
      fetches.current += 1;
    };
  }, [fetchProfile]);

  const trimmed = name.trim();
  const canSave = !loading && !saving && trimmed !== savedName;

  async function save(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (!canSave) return;
    const fetch = ++fetches.current;
    setSaving(true);
    setSaved(false);
    setError(null);
    try {
      const reply = await accountProfileRequest(accountId, trimmed === '' ? null : trimmed);
      if (fetch !== fetches.current) return;
      setName(reply.name ?? '');
      setSavedName(reply.name ?? '');
      setSaved(true);
    } catch (failure) {
      if (fetch !== fetches.current) return;
      setError(serverErrorMessage(failure));
    } finally {
      if (fetch === fetches.current) setSaving(false);
    }
  }

  return (
    <section className="account-page__box" aria-labelledby="settings-account-details-heading">
      <h4 id="settings-account-details-heading" className="account-page__box-heading">
        Account details
      </h4>
      <dl className="account-page__facts">
        <dt>Email</dt>
        <dd id="settings-account-email">{profile.email}</dd>
      </dl>
      <form id="settings-account-name-form" className="account-page__name-form" onSubmit={save} aria-busy={loading || saving}>
        <label className="account-page__field">
          <span className="account-page__label">Name</span>
          <input
            id="settings-account-name"
            className="account-page__input"
            type="text"
            autoComplete="name"
            maxLength={NAME_MAX_LENGTH}
            value={name}
            disabled={loading}
            onChange={(event) => {
              setName(event.target.value);
              setSaved(false);
            }}
          />
        </label>
        <div className="account-page__row">
          <button id="settings-account-name-save" type="submit" className="button button--primary account-page__button" disabled={!canSave}>
            {saving ? 'Saving…' : 'Save name'}
          </button>
          {name !== savedName && !loading && (
            <button
              id="settings-account-name-cancel"
              type="button"
              className="button account-page__button"
              disabled={saving}
              onClick={() => setName(savedName)}
            >
              Cancel
            </button>
          )}
          {loading && (
            <p className="account-page__status" role="status">
              Loading your profile…
            </p>
          )}
          {saved && (
            <p id="settings-account-name-saved" className="account-page__status" role="status">
              Name saved.
            </p>
          )}
        </div>
      </form>
      {error !== null && (
        <p id="settings-account-error" className="account-page__error" role="alert">
          {error}
        </p>
      )}
      <div className="account-page__row">
        {loadFailed && (
          <button id="settings-account-retry" type="button" className="button account-page__button" onClick={fetchProfile}>
            Try again
          </button>
        )}
        <button
          id="settings-account-reauthenticate"
          type="button"
          className="button account-page__button"
          aria-expanded={reauthenticating}
          aria-controls="settings-account-reauthentication"
          onClick={() => setReauthenticating((open) => !open)}
        >
          {reauthenticating ? 'Cancel sign-in' : 'Sign in again'}
        </button>
      </div>
      {reauthenticating && (
        <AccountSignInSection
          profile={profile}
          onSignedIn={() => {
            setReauthenticating(false);
            fetchProfile();
          }}
        />
      )}
    </section>
  );
}

export interface AccountSignInSectionProps {
  /** The account to sign in to again; without one, the create-account offer and a sign-in to any account. */
  profile?: AuthProfile;
  onSignedIn?: () => void;
}

export function AccountSignInSection({ profile, onSignedIn = () => {} }: AccountSignInSectionProps) {
  const signIn = useSignInForPage();
  const inWorkspace = useContext(SyncContext) !== null;
  if (profile !== undefined) {
    return (
      <section id="settings-account-reauthentication" className="account-page__sign-in" aria-label="Sign in again">
        <p className="account-page__text">Restore your account connection. Your current vault and local work stay open.</p>
        <PasswordSignInForm
          idPrefix={SIGN_IN_ID_PREFIX}
          heading="Sign in again"
          email={profile.email}
          signIn={(email, password, signal) => signIn(email, password, profile.id, signal)}
          onSignedIn={onSignedIn}
        />
      </section>
    );
  }
  return (
    <section id="settings-account-create" className="account-page__box" aria-labelledby="settings-account-create-heading">
      <h4 id="settings-account-create-heading" className="account-page__box-heading">
        Create an account
      </h4>
      <p className="account-page__text">
        Keep using local vaults for free, or create an account to sync across devices. Signing in keeps your current vault open; enable its sync
        separately.
      </p>
      <div className="account-page__row">
        <a
          id="settings-account-register"
          className="button account-page__button"
          href={withOrigin(siteUrl('/register'))}
          target="_blank"
          rel="noreferrer"
        >
          Create an account
        </a>
      </div>
      {inWorkspace ? (
        <PasswordSignInForm
          idPrefix={SIGN_IN_ID_PREFIX}
          heading="Already have an account?"
          signIn={(email, password, signal) => signIn(email, password, undefined, signal)}
          onSignedIn={onSignedIn}
        />
      ) : (
        <div className="account-page__row">
          <button id="settings-account-sign-in-open" type="button" className="button account-page__button" onClick={openEntryScreen}>
            Sign in
          </button>
        </div>
      )}
    </section>
  );
}
