// The account's profile on the service: read it, or change its name. Every
// step is fenced by the credential generation, so an answer that arrives
// after an account change is never shown or stored for the wrong account.
// A small request: it gets the short deadline, and an account change aborts
// it at once.

import { apiFetch, requestWithin, SERVICE_REQUEST_TIMEOUT_MS } from '../../sync';
import { readAuthProfile, writeAuthProfile } from '../account-session';
import { fenceAccountWork, type AccountFence } from '../credential-generation';
import { currentAccessToken } from '../stored-session';

export const ACCOUNT_PATH = '/api/account';
export const ACCOUNT_CHANGED = 'Your signed-in account changed. Open Account settings again.';
export const PROFILE_UNLOADED = 'Your account could not be loaded. Try again.';
export const OTHER_ACCOUNT_REPLY = 'The server returned a different account. Open Account settings again.';
export const SERVER_UNREACHABLE = 'Could not reach the server. Try again.';
export const PROFILE_TIMED_OUT = 'The service did not answer in time, so your profile could not be loaded. Nothing was changed; try again.';
export const NAME_TIMED_OUT =
  'The service did not answer in time, so this page cannot tell whether your name was saved. Your text is kept; press Save name to try again.';

/** The reply of "/api/account": the fields the page shows, and whatever else the service keeps there. */
export interface AccountProfileReply {
  id: string;
  email: string;
  name: string | null;
  [field: string]: unknown;
}

/** The message of an error object; anything else thrown says the server was out of reach. */
export function serverErrorMessage(error: unknown): string {
  return error instanceof Error ? error.message : SERVER_UNREACHABLE;
}

function isReplyFor(reply: unknown, accountId: string): reply is AccountProfileReply {
  if (typeof reply !== 'object' || reply === null || Array.isArray(reply)) return false;
  const { id, email, name } = reply as Record<string, unknown>;
  return id === accountId && typeof email === 'string' && (name === null || typeof name === 'string');
}

function checked(fence: AccountFence): void {
  try {
    fence.check();
  } catch {
    throw new Error(ACCOUNT_CHANGED);
  }
}

/**
 * GET the profile of `accountId`, or, with a `name` (null included), PATCH
 * it. A valid reply for the signed-in account is merged into the stored
 * profile. Rejects with the sentence to show.
 */
export async function accountProfileRequest(accountId: string, ...name: [] | [string | null]): Promise<AccountProfileReply> {
  let fence: AccountFence;
  try {
    fence = fenceAccountWork(accountId);
  } catch {
    throw new Error(ACCOUNT_CHANGED);
  }
  try {
    const init: RequestInit = {
      method: name.length === 0 ? 'GET' : 'PATCH',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${fence.credential.token}` },
    };
    if (name.length > 0) init.body = JSON.stringify({ name: name[0] });
    let reply: unknown;
    let response: Response;
    try {
      ({ response, reply } = await requestWithin(
        apiFetch,
        SERVICE_REQUEST_TIMEOUT_MS,
        fence.signal,
        name.length === 0 ? PROFILE_TIMED_OUT : NAME_TIMED_OUT,
        async (fetch) => {
          const answered = await fetch(ACCOUNT_PATH, init);
          checked(fence);
          // The body first: an error status carries its sentence in it.
          return { response: answered, reply: (await answered.json()) as unknown };
        },
      ));
    } catch (error) {
      // An account change aborts the request: say so rather than what the abort said.
      checked(fence);
      throw error;
    }
    checked(fence);
    if (!response.ok) {
      const text = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>).error : undefined;
      throw new Error(typeof text === 'string' && text !== '' ? text : PROFILE_UNLOADED);
    }
    if (!isReplyFor(reply, accountId)) throw new Error(OTHER_ACCOUNT_REPLY);
    const stored = readAuthProfile();
    if (stored !== null && stored.id === accountId && currentAccessToken() !== null) writeAuthProfile({ ...stored, ...reply });
    return reply;
  } finally {
    fence.release();
  }
}
