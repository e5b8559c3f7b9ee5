// The syntax of a sign-in link and what its token says about itself. The
// only accepted form is halvane://auth?token=<percent-encoded token>; the
// address is split by hand, since `URL` keeps this scheme's host in the case
// it was typed, and `URLSearchParams` turns "+" into a blank and lets a
// broken escape through.

import { base64UrlDecode } from '../../lib/base64url';

/** The whole link: scheme and host in any case, one optional "/", an optional query and no fragment. */
export const SIGN_IN_LINK_PATTERN = /^halvane:\/\/auth\/?(?:\?([^#]*))?$/i;

const TOKEN_PARAMETER = 'token';

/** The link's token, percent-decoded, or null when the text is not a sign-in link. */
export function parseSignInLink(url: string): string | null {
  const query = SIGN_IN_LINK_PATTERN.exec(url)?.[1];
  if (query === undefined || query.includes('&')) return null;
  const equals = query.indexOf('=');
  if (equals === -1 || query.slice(0, equals) !== TOKEN_PARAMETER) return null;
  const value = query.slice(equals + 1);
  if (value === '') return null;
  try {
    return decodeURIComponent(value);
  } catch {
    // A malformed escape (URIError).
    return null;
  }
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

/**
 * The e-mail address the link was sent to: the `identity` text of the JSON
 * payload in the token's second dot-separated part (base64url without fill,
 * strict UTF-8, so "zoë@…" reads as written). Null when any of that fails.
 */
export function signInLinkIdentity(token: string): string | null {
  const part = token.split('.')[1];
  if (part === undefined) return null;
  const bytes = base64UrlDecode(part);
  if (bytes === null) return null;
  let payload: unknown;
  try {
    payload = JSON.parse(strictUtf8.decode(bytes));
  } catch {
    return null;
  }
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return null;
  const { identity } = payload as Record<string, unknown>;
  // An empty address names nobody: the service decides about such a link.
  return typeof identity === 'string' && identity !== '' ? identity : null;
}
