import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PasswordSignInForm } from './password-sign-in-form';

afterEach(cleanup);

const TYPED_EMAIL = '\u00a0 ada@example.test \u00a0';

function deferred() {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

function mount() {
  const pending = deferred();
  const signIn = vi.fn(() => pending.promise);
  const onSignedIn = vi.fn();
  const onCancel = vi.fn();
  render(<PasswordSignInForm signIn={signIn} onSignedIn={onSignedIn} onCancel={onCancel} />);
  const email = screen.getByLabelText('Email') as HTMLInputElement;
  const password = screen.getByLabelText('Password') as HTMLInputElement;
  // A pasted address with blanks around it (no-break spaces too, which an e-mail field keeps).
  fireEvent.change(email, { target: { value: TYPED_EMAIL } });
  fireEvent.change(password, { target: { value: 'correct horse' } });
  const submit = () => fireEvent.submit(email.form!);
  return { pending, signIn, onSignedIn, onCancel, email, password, submit };
}

describe('PasswordSignInForm', () => {
  it.each([
    { opened: 'for any address', email: undefined, focused: 'Email' },
    { opened: 'for the address shown (signing in again)', email: 'ada@example.test', focused: 'Password' },
  ])('opened $opened, takes the keyboard at its first empty field', ({ email, focused }) => {
    render(<PasswordSignInForm signIn={vi.fn()} onSignedIn={vi.fn()} email={email} />);
    expect(document.activeElement).toBe(screen.getByLabelText(focused));
  });

  it('signs in once with the trimmed e-mail, then forgets the password', async () => {
    const { pending, signIn, onSignedIn, password, submit } = mount();
    submit();
    submit();
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(signIn).toHaveBeenCalledWith('ada@example.test', 'correct horse', expect.any(AbortSignal));
    const button = screen.getByRole('button', { name: 'Signing in…' });
    expect(button.getAttribute('aria-disabled')).toBe('true');

    await act(async () => pending.resolve());

    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect(password.value).toBe('');
    expect(screen.getByRole('button', { name: 'Sign in' }).getAttribute('aria-disabled')).toBe('false');
  });

  it.each([
    { name: 'an error', failure: new Error('That email and password do not match.'), shown: 'That email and password do not match.' },
    { name: 'a bare text', failure: 'socket closed', shown: 'Could not reach the server. Try again.' },
    { name: 'a request without an answer', failure: new TypeError('Load failed'), shown: 'Could not reach the server. Try again.' },
  ])('shows the message of $name in an alert, keeps the fields and allows another try', async ({ failure, shown }) => {
    const { pending, signIn, onSignedIn, email, password, submit } = mount();
    submit();
    await act(async () => pending.reject(failure));

    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect(onSignedIn).not.toHaveBeenCalled();
    expect([email.value.trim(), password.value]).toEqual(['ada@example.test', 'correct horse']);
    submit();
    expect(signIn).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('cancels a sign-in under way: its signal is aborted and nothing more is reported', async () => {
    const { pending, signIn, onSignedIn, onCancel, submit } = mount();
    submit();
    const signal = (signIn.mock.calls[0] as unknown as [string, string, AbortSignal])[2];
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(signal.aborted).toBe(true);
    expect(onCancel).toHaveBeenCalledTimes(1);
    await act(async () => pending.reject(signal.reason));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(onSignedIn).not.toHaveBeenCalled();
  });

  it('cancels without signing in', () => {
    const { signIn, onCancel } = mount();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(signIn).not.toHaveBeenCalled();
  });

  it('names its controls for assistive technology', () => {
    mount();
    expect(screen.getByRole('form', { name: 'Sign in' })).toBeTruthy();
    expect(screen.getByLabelText('Email').getAttribute('autocomplete')).toBe('username');
    expect(screen.getByLabelText('Password').getAttribute('type')).toBe('password');
  });
});

describe('PasswordSignInForm for another screen', () => {
  it('takes the ids from a prefix, its own heading, a fixed address, and has no Cancel without onCancel', async () => {
    const signIn = vi.fn(async () => {});
    render(
      <PasswordSignInForm
        idPrefix="settings-account-sign-in"
        heading="Sign in again"
        email="ada@example.test"
        signIn={signIn}
        onSignedIn={() => {}}
      />,
    );
    const form = document.getElementById('settings-account-sign-in') as HTMLFormElement;
    expect(screen.getByRole('form', { name: 'Sign in again' })).toBe(form);
    expect(['email', 'password', 'submit'].map((part) => document.getElementById(`settings-account-sign-in-${part}`)?.tagName)).toEqual([
      'INPUT',
      'INPUT',
      'BUTTON',
    ]);
    const email = screen.getByLabelText('Email') as HTMLInputElement;
    expect([email.value, email.readOnly]).toEqual(['ada@example.test', true]);
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    await act(async () => fireEvent.submit(form));
    expect(signIn).toHaveBeenCalledWith('ada@example.test', 'pw', expect.any(AbortSignal));
  });

  it('keeps the entry screen’s own ids and texts by default', () => {
    render(<PasswordSignInForm signIn={async () => {}} onSignedIn={() => {}} onCancel={() => {}} />);
    expect(screen.getByRole('heading').textContent).toBe('Sign in');
    expect([...document.querySelectorAll('[id]')].map((element) => element.id)).toEqual([
      'password-sign-in-heading',
      'password-sign-in-email',
      'password-sign-in-password',
      'password-sign-in-cancel',
      'password-sign-in-submit',
    ]);
  });
});
