// Redeeming a sign-in link: decide whether this device may use it as it
// stands, trade it with the service for a session, keep that as the pending
// sign-in and reload, so that start-up takes it over. A link refused here
// before the request stays usable; one the service saw is spent.

import { apiFetch, requestWithin, RPC_PATH, RpcClient, writeReattachFlag, type RpcError, type RpcReply, type RpcRequest } from '../../sync';
import { SIGN_IN_REQUEST_TIMEOUT_MS } from '../password-challenge';
import { storePendingSignIn } from '../password-sign-in';
import { SignInRefusal } from '../sign-in-refusal';
import { readSignedInReply, type SignedInResult } from '../sign-in-reply';
import { currentAccessToken } from '../stored-session';
import type { SignInLinkOutcome, SignInLinkReason } from './sign-in-link-answers';
import { signInLinkIdentity } from './sign-in-link';
import { signInLinkStanding, type SignInLinkStanding } from './sign-in-link-standing';

export const MAGIC_LINK_SIGN_IN_ACTION = 'sign_in_with_magic_link';
const PROFILE_FIELDS = ['id', 'email', 'platformRole'];
const SESSION_FIELDS = ['token'];

/**
 * The service's RPC endpoint (no bearer: the link is the credential), under
 * the sign-in's own deadline: a service that does not answer ends as
 * "unreachable", so the toast and the link's mark do not wait for ever.
 */
export const sendSignInLinkRequest = (request: RpcRequest): Promise<RpcReply> =>
  requestWithin(apiFetch, SIGN_IN_REQUEST_TIMEOUT_MS, undefined, 'The sign-in link got no answer in time.', (fetch) =>
    new RpcClient(RPC_PATH, fetch).run(request),
  );

export interface RedeemSignInLinkDeps {
  /** Sends the sign-in request; `sendSignInLinkRequest` by default. */
  rpc?: (request: RpcRequest) => Promise<RpcReply>;
  standing?: () => SignInLinkStanding;
  /** Reloads the window; start-up then takes the pending sign-in over. */
  reload?: () => void;
}

const refused = (reason: SignInLinkReason): SignInLinkOutcome => ({ kind: 'refused', reason });
const ALREADY_SIGNED_IN: SignInLinkOutcome = { kind: 'already-signed-in' };

// The first of these that any error of the reply names decides, whatever order the errors come in.
const REFUSAL_PRIORITY: ReadonlyArray<readonly [string, SignInLinkReason]> = [
  ['magic_link_expired', 'expired'],
  ['magic_link_spent', 'spent'],
  ['account_unconfirmed', 'unconfirmed'],
  ['network_error', 'unreachable'],
];

function refusalReason(errors: readonly RpcError[] | undefined): SignInLinkReason {
  const types = new Set((Array.isArray(errors) ? errors : []).map((error) => error?.type));
  return REFUSAL_PRIORITY.find(([type]) => types.has(type))?.[1] ?? 'unusable';
}

const sameAddress = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export async function redeemSignInLink(token: string, deps: RedeemSignInLinkDeps = {}): Promise<SignInLinkOutcome> {
  const {
    rpc = sendSignInLinkRequest,
    standing = signInLinkStanding,
    reload = () => window.location.reload(),
  } = deps;
  const { held, barrier } = standing();
  const identity = signInLinkIdentity(token);

  // Decided here, the link is not sent and stays usable.
  if (held !== null && identity !== null) {
    if (!sameAddress(identity, held.email)) return refused('wrong-account');
    if (currentAccessToken() !== null) return ALREADY_SIGNED_IN;
  }

  let reply: RpcReply;
  try {
    reply = await rpc({ action: MAGIC_LINK_SIGN_IN_ACTION, input: { token }, fields: PROFILE_FIELDS, metadataFields: SESSION_FIELDS });
  } catch {
    return refused('unreachable');
  }
  if (reply?.success !== true) return refused(refusalReason(reply?.errors));

  let result: SignedInResult;
  try {
    result = readSignedInReply(reply);
  } catch (error) {
    // A success without a token or the profile's id and e-mail would be stored
    // as a pending sign-in every reader takes for none.
    if (error instanceof SignInRefusal) return refused('unusable');
    throw error;
  }

  if (held !== null) {
    if (result.profile.id !== held.id) return refused('spent-on-other-account');
    if (currentAccessToken() !== null) return ALREADY_SIGNED_IN;
  }
  if (barrier !== null) writeReattachFlag(barrier);
  // A link's session has no family id of its own, whatever the reply says: the device session makes one.
  await storePendingSignIn({ token: result.token, profile: result.profile });
  reload();
  return { kind: 'signed-in' };
}
