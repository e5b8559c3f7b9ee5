// The two claims the interface reads from an access token: `exp` and the
// account id in `sub`. The token is never verified here; the service does that.

const ACCOUNT_SUBJECT = /^id=([0-9A-Fa-f-]{36})$/;

/** The token's payload (its second dot-separated part, base64url JSON), or null on any failure. */
export function decodeTokenPayload(token: string): Record<string, unknown> | null {
  try {
    const part = token.split('.')[1];
    if (part === undefined || part === '') return null;
    const base64 = part.replace(/-/g, '+').replace(/_/g, '/');
    const binary = atob(base64.padEnd(base64.length + ((4 - (base64.length % 4)) % 4), '='));
    const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return typeof payload === 'object' && payload !== null && !Array.isArray(payload) ? (payload as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** `exp` in milliseconds since the epoch, or null when the token names none. */
export function tokenExpiresAt(token: string): number | null {
  const exp = decodeTokenPayload(token)?.exp;
  return typeof exp === 'number' && Number.isFinite(exp) ? exp * 1000 : null;
}

/** The account's UUID from `sub` ("id=" and the UUID), or null. */
export function accountIdFromToken(token: string): string | null {
  const sub = decodeTokenPayload(token)?.sub;
  if (typeof sub !== 'string') return null;
  return ACCOUNT_SUBJECT.exec(sub)?.[1] ?? null;
}
