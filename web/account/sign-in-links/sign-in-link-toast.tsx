// The sign-in link toast: while a link is worked on, then its answer with the
// service's page to go on with (opened in the browser) and "Dismiss". Unlike
// the frame's passing toasts it stays until dismissed or replaced.

import { observer } from 'mobx-react-lite';
import { siteUrl, withOrigin } from '../../sync';
import { dismissSignInLinkToast, signInLinkToast } from './sign-in-link-toast-state';
import './sign-in-link-toast.css';

export const SIGN_IN_LINK_WORKING = 'Signing in with your link…';

export const SignInLinkToast = observer(function SignInLinkToast() {
  const state = signInLinkToast();
  if (state.kind === 'none') return null;
  if (state.kind === 'working') {
    return (
      <div id="sign-in-link-toast" className="sign-in-link-toast sign-in-link-toast--working" role="status" aria-busy="true">
        <span className="sign-in-link-toast__spinner" aria-hidden="true" />
        <p id="sign-in-link-toast-message" className="sign-in-link-toast__message">
          {SIGN_IN_LINK_WORKING}
        </p>
      </div>
    );
  }
  const { message, refused, action } = state;
  return (
    <div id="sign-in-link-toast" className={`sign-in-link-toast${refused ? ' sign-in-link-toast--refused' : ''}`} role={refused ? 'alert' : 'status'}>
      <p id="sign-in-link-toast-message" className="sign-in-link-toast__message">
        {message}
      </p>
      <div className="sign-in-link-toast__actions">
        {action !== null && (
          <a
            id="sign-in-link-toast-action"
            className="sign-in-link-toast__button sign-in-link-toast__button--primary"
            href={withOrigin(siteUrl(action.path))}
            target="_blank"
            rel="noopener noreferrer"
          >
            {action.label}
          </a>
        )}
        <button id="sign-in-link-toast-dismiss" type="button" className="sign-in-link-toast__button" onClick={dismissSignInLinkToast}>
          Dismiss
        </button>
      </div>
    </div>
  );
});
