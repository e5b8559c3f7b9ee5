// The two requests about the browser-style session on the service: the token
// of the account signed in there, and its sign-out. Neither ever throws;
// callers branch on the answer.

import { apiFetch, apiFetchWithTimeout } from '../sync';
import { type AuthProfile, awaitingAttachFromValue } from './stored-session';

export type AuthTokenResult =
  | { result: 'ok'; token: string; deviceSessionFamilyId: string | null; profile: AuthProfile }
  | { result: 'offline' }
  | { result: 'unauthenticated' }
  | { result: 'unavailable' };

const AUTH_TOKEN_PATH = '/api/auth/token';
const SIGN_OUT_PATH = '/api/auth/sign-out';
const signOutFetch = apiFetchWithTimeout();

export async function fetchAuthToken(): Promise<AuthTokenResult> {
  let response: Response;
  try {
    // The answer holds a token: it must never land in the web view's HTTP cache on disk.
    response = await apiFetch(AUTH_TOKEN_PATH, { method: 'GET', headers: { accept: 'application/json' }, cache: 'no-store' });
  } catch {
    return { result: 'offline' };
  }
  if (response.status === 401 || response.status === 403) return { result: 'unauthenticated' };
  if (!response.ok) return { result: 'unavailable' };
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    return { result: 'unavailable' };
  }
  return readAuthTokenBody(body) ?? { result: 'unavailable' };
}

// {token, device_session_family_id, user {id, email, platform_role, awaiting_attach_from}};
// without a text token, user id and e-mail there is nothing to sign in with.
function readAuthTokenBody(body: unknown): AuthTokenResult | null {
  if (typeof body !== 'object' || body === null) return null;
  const { token, device_session_family_id: familyId, user } = body as Record<string, unknown>;
  if (typeof token !== 'string' || token === '' || typeof user !== 'object' || user === null) return null;
  const { id, email, platform_role: platformRole, awaiting_attach_from: attachFrom } = user as Record<string, unknown>;
  if (typeof id !== 'string' || typeof email !== 'string') return null;
  return {
    result: 'ok',
    token,
    deviceSessionFamilyId: typeof familyId === 'string' ? familyId : null,
    profile: {
      id,
      email,
      platformRole: typeof platformRole === 'string' ? platformRole : null,
      awaitingAttachFrom: awaitingAttachFromValue(attachFrom),
    },
  };
}

/** Ends the browser-style session; true when the service acknowledged it. It carries no token. */
export async function requestServerSignOut(): Promise<boolean> {
  try {
    const response = await signOutFetch(SIGN_OUT_PATH, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json' },
      body: '{}',
    });
    return response.ok;
  } catch {
    return false;
  }
}
