// The one reader of the service's sign-in replies (password and link alike).
// The request names the token and the family id as metadata fields, and the
// service puts them there; a reply that carries them in `data` is read as
// well, so either layout signs in. The profile is always in `data`.

import type { RpcReply } from '../sync';
import { SignInRefusal } from './sign-in-refusal';
import type { AuthProfile } from './stored-session';

export interface SignedInResult {
  token: string;
  /** Absent when the service named none (sign-in links ask for none). */
  deviceSessionFamilyId?: string;
  profile: AuthProfile;
}

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

function objectOf(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/**
 * The signed-in result of a successful reply. A reply without a token or
 * without the profile's id and e-mail is refused with the empty code: stored,
 * it would be a pending sign-in every reader takes for none, while the user
 * was told sign-in worked.
 */
export function readSignedInReply(reply: RpcReply): SignedInResult {
  const data = objectOf(reply.data);
  const metadata = objectOf(reply.metadata);
  const fromEither = (field: string) => (nonEmptyText(metadata[field]) ? metadata[field] : nonEmptyText(data[field]) ? data[field] : undefined);
  const token = fromEither('token');
  const familyId = fromEither('deviceSessionFamilyId');
  const { id, email, platformRole } = data;
  if (token === undefined || typeof id !== 'string' || id === '' || typeof email !== 'string') throw new SignInRefusal('');
  const profile: AuthProfile = { id, email, platformRole: typeof platformRole === 'string' ? platformRole : null };
  return familyId === undefined ? { token, profile } : { token, deviceSessionFamilyId: familyId, profile };
}
