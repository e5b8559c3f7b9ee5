// Test builds only: the password sign-in form mounted over the page, since no
// screen hosts it yet, with the sign-in the entry screen gives it
// (`signInToShownAccount`, no account shown). What the form reported back is
// kept for the end-to-end checks (tests/e2e/password-sign-in.test.mjs).
import { createRoot, type Root } from 'react-dom/client';
import { signInToShownAccount } from '../../account';
import { PasswordSignInForm } from '../../sync';

const MOUNT_ATTRIBUTE = 'data-test-mount';

let mounted: { root: Root; element: HTMLElement } | null = null;
/** "signed-in" and "cancel", in the order the form reported them. */
export const reported: string[] = [];

export function mountPasswordSignInForm(): void {
  unmountPasswordSignInForm();
  const element = document.createElement('div');
  element.setAttribute(MOUNT_ATTRIBUTE, 'password-sign-in');
  // The whole window, in the theme's own colours, as a screen hosting the form would be.
  element.style.cssText =
    'position:fixed;inset:0;display:flex;align-items:center;justify-content:center;padding:24px;color-scheme:light dark;background:Canvas;color:CanvasText;';
  document.body.append(element);
  const root = createRoot(element);
  root.render(
    <PasswordSignInForm
      signIn={(email, password, signal) => signInToShownAccount(email, password, null, signal)}
      onSignedIn={() => reported.push('signed-in')}
      onCancel={() => reported.push('cancel')}
    />,
  );
  mounted = { root, element };
}

export function unmountPasswordSignInForm(): void {
  if (mounted === null) return;
  mounted.root.unmount();
  mounted.element.remove();
  mounted = null;
}
