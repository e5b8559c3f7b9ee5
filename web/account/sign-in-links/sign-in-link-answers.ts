// What a sign-in link ends in, and what the user is told about it: each
// reason's sentence and, where one helps, the service's page to go on with.

import { signInErrorText } from '../sign-in-refusal';

export type SignInLinkReason = 'expired' | 'spent' | 'wrong-account' | 'spent-on-other-account' | 'unusable' | 'unreachable' | 'unconfirmed';

export type SignInLinkOutcome = { kind: 'signed-in' } | { kind: 'already-signed-in' } | { kind: 'refused'; reason: SignInLinkReason };

/** A page of the service, opened in the browser. */
export interface SignInLinkAction {
  path: string;
  label: string;
}

export interface SignInLinkAnswer {
  message: string;
  action: SignInLinkAction | null;
}

const ASK_FOR_NEW_LINK: SignInLinkAction = { path: '/sign-in/magic-link', label: 'Ask for a new link' };
const RESEND_CONFIRMATION: SignInLinkAction = { path: '/sign-in/resend-confirmation', label: 'Resend confirmation' };

// Expired, spent and unconfirmed say what the password sign-in says for the same refusal.
const REFUSALS: Readonly<Record<SignInLinkReason, SignInLinkAnswer>> = {
  expired: { message: signInErrorText('magic_link_expired'), action: ASK_FOR_NEW_LINK },
  spent: { message: signInErrorText('magic_link_spent'), action: ASK_FOR_NEW_LINK },
  'wrong-account': {
    message: 'This link is for a different account from the one signed in here. Sign out first, then open the link again.',
    action: null,
  },
  'spent-on-other-account': {
    message:
      'This link was for a different account from the one signed in here, so nothing changed. Opening it used it up, so ask for a new one if you need it.',
    action: ASK_FOR_NEW_LINK,
  },
  unusable: { message: "This sign-in link can't be used. Ask for a new one.", action: ASK_FOR_NEW_LINK },
  unreachable: { message: "Couldn't reach Halvane to sign in. Check your connection, then open the link again.", action: null },
  unconfirmed: { message: signInErrorText('account_unconfirmed'), action: RESEND_CONFIRMATION },
};

const ALREADY_SIGNED_IN: SignInLinkAnswer = { message: "You're already signed in to this account.", action: null };

export function refusalAnswer(reason: SignInLinkReason): SignInLinkAnswer {
  return REFUSALS[reason];
}

/** What to tell the user about an outcome; a sign-in says nothing (the window reloads). */
export function outcomeAnswer(outcome: SignInLinkOutcome): SignInLinkAnswer | null {
  if (outcome.kind === 'signed-in') return null;
  return outcome.kind === 'refused' ? refusalAnswer(outcome.reason) : ALREADY_SIGNED_IN;
}
