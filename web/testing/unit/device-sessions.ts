// Unit-test helper: credential records as the app leaves them, with device
// sessions the service stub really issued (so renewals and revocations meet
// refresh tokens it knows).

import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, DEVICE_SESSION_FAMILY_KEY, NATIVE_SESSION_KEY } from '../../account/credential-keys';
import type { StubService } from './service-stub';

export const DAY_MS = 86_400_000;
// The stub's own access-token life (tests/service/model.mjs), put back after a fixture changed it.
const STUB_TOKEN_LIFE_MS = 60 * 60 * 1000;

export interface StubAccountLike {
  id: string;
  email: string;
}

export interface IssuedSession {
  accountId: string;
  accessToken: string;
  refreshToken: string;
  refreshExpiresAt: string;
  deviceSessionFamilyId: string;
}

export const profileOf = (account: StubAccountLike) => ({ id: account.id, email: account.email, platformRole: 'member', awaitingAttachFrom: null });

/** A device session created at the stub for a token of the account; `tokenLifeMs` sets its access token's life. */
export async function issueSession(
  service: StubService,
  account: StubAccountLike,
  { tokenLifeMs }: { tokenLifeMs?: number } = {},
): Promise<IssuedSession> {
  const { token } = service.issueAccessToken(account.id);
  if (tokenLifeMs !== undefined) service.setAccessTokenLife(tokenLifeMs);
  try {
    const response = await fetch(`${service.origin}/api/auth/native-session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
      body: JSON.stringify({ operationId: `fixture-${crypto.randomUUID()}` }),
    });
    if (response.status !== 200) throw new Error(`the stub refused the fixture session: ${response.status}`);
    return (await response.json()) as IssuedSession;
  } finally {
    service.setAccessTokenLife(STUB_TOKEN_LIFE_MS);
  }
}

/**
 * The keys of a signed-in account whose device session was renewed
 * `renewedDaysAgo` days ago; `record` overrides fields of the record.
 */
export function signedInWith(
  account: StubAccountLike,
  session: IssuedSession,
  { origin, renewedDaysAgo = 1, record = {} }: { origin: string; renewedDaysAgo?: number; record?: Record<string, unknown> },
): Record<string, string> {
  return {
    [AUTH_TOKEN_KEY]: session.accessToken,
    [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)),
    [DEVICE_SESSION_FAMILY_KEY]: session.deviceSessionFamilyId,
    [NATIVE_SESSION_KEY]: JSON.stringify({ ...session, origin, renewedAt: Date.now() - renewedDaysAgo * DAY_MS, ...record }),
  };
}
