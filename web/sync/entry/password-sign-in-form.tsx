// The e-mail and password form of the workspace flow. It knows nothing of
// how signing in works: the caller hands it the sign-in operation (for the
// entry screen, one that refuses any account but the one shown). One sign-in
// runs at a time; the password is forgotten once it has been used. Cancel
// (or closing the form) aborts the sign-in under way.

import { type FormEvent, type RefObject, useEffect, useRef, useState } from 'react';
import './password-sign-in-form.css';

export interface PasswordSignInFormProps {
  /** Signs in; rejects with the sentence to show. The signal is aborted when the user cancels. */
  signIn: (email: string, password: string, signal: AbortSignal) => Promise<unknown>;
  onSignedIn: () => void;
  /** Without it the form has no Cancel button. */
  onCancel?: () => void;
  /**
   * The element ids are this prefix and "-heading", "-email", "-password",
   * "-error", "-cancel", "-submit"; a prefix given is also the form's own id.
   */
  idPrefix?: string;
  heading?: string;
  /** The address to sign in with: shown, not editable. */
  email?: string;
}

const DEFAULT_ID_PREFIX = 'password-sign-in';

const UNREACHABLE = 'Could not reach the server. Try again.';

// A request that got no answer rejects with a TypeError whose text is the
// engine's own ("Load failed"), which tells the user nothing.
function messageOf(error: unknown): string {
  return error instanceof Error && !(error instanceof TypeError) && error.message !== '' ? error.message : UNREACHABLE;
}

interface FieldProps {
  id: string;
  label: string;
  type: 'email' | 'password';
  autoComplete: string;
  value: string;
  onChange: (value: string) => void;
  readOnly?: boolean;
  inputRef?: RefObject<HTMLInputElement | null>;
}

function Field({ id, label, type, autoComplete, value, onChange, readOnly = false, inputRef }: FieldProps) {
  return (
    <label className="password-sign-in__field">
      <span className="password-sign-in__label">{label}</span>
      <input
        ref={inputRef}
        id={id}
        className="password-sign-in__input"
        type={type}
        autoComplete={autoComplete}
        required
        readOnly={readOnly}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}

export function PasswordSignInForm({ signIn, onSignedIn, onCancel, idPrefix, heading = 'Sign in', email: fixedEmail }: PasswordSignInFormProps) {
  const prefix = idPrefix ?? DEFAULT_ID_PREFIX;
  const [typedEmail, setEmail] = useState('');
  const email = fixedEmail ?? typedEmail;
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // State updates land a render later; this one is seen by a second submit at once.
  const running = useRef(false);
  const attempt = useRef<AbortController | null>(null);
  useEffect(() => () => attempt.current?.abort(), []);
  const emailField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);
  // Opened, the form takes the keyboard at its first empty field: the next
  // keystroke belongs there. Only when it opens, so the address it had then.
  const openedEmpty = useRef(email === '');
  useEffect(() => {
    (openedEmpty.current ? emailField : passwordField).current?.focus();
  }, []);

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    if (running.current) return;
    running.current = true;
    const controller = new AbortController();
    attempt.current = controller;
    setBusy(true);
    setError(null);
    try {
      await signIn(email.trim(), password, controller.signal);
      if (controller.signal.aborted) return;
      setPassword('');
      running.current = false;
      setBusy(false);
      onSignedIn();
    } catch (failure) {
      if (controller.signal.aborted) return;
      running.current = false;
      setBusy(false);
      setError(messageOf(failure));
    }
  }

  function cancel() {
    attempt.current?.abort();
    onCancel?.();
  }

  return (
    <form id={idPrefix} className="password-sign-in" aria-labelledby={`${prefix}-heading`} aria-busy={busy} onSubmit={submit}>
      <h2 id={`${prefix}-heading`} className="password-sign-in__heading">
        {heading}
      </h2>
      <Field
        id={`${prefix}-email`}
        label="Email"
        type="email"
        autoComplete="username"
        value={email}
        onChange={setEmail}
        readOnly={fixedEmail !== undefined}
        inputRef={emailField}
      />
      <Field
        id={`${prefix}-password`}
        label="Password"
        type="password"
        autoComplete="current-password"
        value={password}
        onChange={setPassword}
        inputRef={passwordField}
      />
      {error !== null && (
        <p id={`${prefix}-error`} className="password-sign-in__error" role="alert">
          {error}
        </p>
      )}
      <div className="password-sign-in__actions">
        {onCancel !== undefined && (
          <button id={`${prefix}-cancel`} className="password-sign-in__button" type="button" onClick={cancel}>
            Cancel
          </button>
        )}
        {/* aria-disabled, not disabled: the button keeps the keyboard focus while the sign-in runs. */}
        <button id={`${prefix}-submit`} className="password-sign-in__button password-sign-in__button--primary" type="submit" aria-disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
      </div>
    </form>
  );
}
