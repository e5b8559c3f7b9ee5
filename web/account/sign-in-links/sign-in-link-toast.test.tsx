import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { SITE_URL } from '../../sync';
import { refusalAnswer } from './sign-in-link-answers';
import { dismissSignInLinkToast, setSignInLinkToast, signInLinkToast } from './sign-in-link-toast-state';
import { SignInLinkToast } from './sign-in-link-toast';

afterEach(() => {
  cleanup();
  dismissSignInLinkToast();
});

describe('SignInLinkToast', () => {
  it('shows nothing without a link, then a status while working, without buttons', () => {
    const { container } = render(<SignInLinkToast />);
    expect(container.innerHTML).toBe('');
    act(() => setSignInLinkToast({ kind: 'working' }));
    const box = screen.getByRole('status');
    expect(box.textContent).toBe('Signing in with your link\u2026');
    expect(screen.queryByRole('button')).toBeNull();
  });

  it.each([
    { reason: 'spent' as const, href: `${SITE_URL}/sign-in/magic-link?origin=desktop`, label: 'Ask for a new link' },
    { reason: 'unconfirmed' as const, href: `${SITE_URL}/sign-in/resend-confirmation?origin=desktop`, label: 'Resend confirmation' },
  ])('alerts a refusal ($reason) with its page of the service, opened outside', ({ reason, href, label }) => {
    render(<SignInLinkToast />);
    act(() => setSignInLinkToast({ kind: 'answered', ...refusalAnswer(reason), refused: true }));
    const box = screen.getByRole('alert');
    expect(box.querySelector('#sign-in-link-toast-message')!.textContent).toBe(refusalAnswer(reason).message);
    const action = screen.getByRole('link', { name: label });
    expect(action.getAttribute('href')).toBe(href);
    expect(action.getAttribute('target')).toBe('_blank');
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('keeps an answer that is no refusal a status, without a page to go to, until dismissed', () => {
    render(<SignInLinkToast />);
    act(() => setSignInLinkToast({ kind: 'answered', message: "You're already signed in to this account.", refused: false, action: null }));
    expect(screen.getByRole('status').textContent).toContain("You're already signed in to this account.");
    expect(screen.queryByRole('link')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    act(() => fireEvent.click(screen.getByRole('button', { name: 'Dismiss' })));
    expect(signInLinkToast()).toEqual({ kind: 'none' });
    expect(screen.queryByRole('status')).toBeNull();
  });
});
