// The account the entry screen works for: the stored account while a token is
// stored and the device is not signed out; else nobody.

import { currentAccountId, isSignedOutFlag, storedAccessToken } from '../../account';

export function signedInAccountId(): string | null {
  if (isSignedOutFlag() || storedAccessToken() === null) return null;
  return currentAccountId();
}
