// Why the service refused a sign-in, as a code and the sentence the user
// sees. Password sign-in and sign-in links share these texts.

import type { RpcError } from '../sync';

const SIGN_IN_TEXTS: Readonly<Record<string, string>> = {
  rate_limited: 'Too many sign-in attempts. Please wait and try again.',
  verification_required: 'Please complete sign-in verification and try again.',
  login_unavailable: 'Sign-in is temporarily unavailable. Please try again.',
  authentication_failed: 'That email and password do not match.',
  account_unconfirmed: 'Confirm your email first. We have sent you a new link.',
  magic_link_expired: 'This link has expired. Ask for a new one.',
  magic_link_spent: 'This link has already been used. Ask for a new one.',
  wrong_account: 'This link is for a different account.',
  network_error: 'Could not reach Halvane. Check your connection.',
  unreadable_reply: 'The Halvane service sent a reply this app could not read, so you are not signed in. Try again later.',
};

const UNKNOWN_REFUSAL = 'Something went wrong signing in. Try again.';

/** The sentence for a refusal code; any other code, the empty one included, gets the general one. */
export function signInErrorText(code: string): string {
  return Object.hasOwn(SIGN_IN_TEXTS, code) ? SIGN_IN_TEXTS[code]! : UNKNOWN_REFUSAL;
}

/** A sign-in the service refused: `type` is the reason code, the message its sentence. */
export class SignInRefusal extends Error {
  readonly type: string;

  constructor(type: string) {
    super(signInErrorText(type));
    this.name = 'SignInRefusal';
    this.type = type;
  }
}

const TOO_MANY_REQUESTS = 429;
const SERVICE_UNAVAILABLE = 503;

/**
 * The refusal code of an RPC error: its type, except that a failed request
 * the service answered 429 or 503 says why; no type gives the empty code.
 */
export function signInRefusalReason(error: RpcError | undefined): string {
  const type = typeof error?.type === 'string' ? error.type : '';
  if (type === 'network_error') {
    const status = error?.details?.statusCode;
    if (status === TOO_MANY_REQUESTS) return 'rate_limited';
    if (status === SERVICE_UNAVAILABLE) return 'login_unavailable';
  }
  return type;
}
