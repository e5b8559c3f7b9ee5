// The stored profile as the account and device pages see it.

import { useEffect, useState } from 'react';
import { AUTH_CHANGED_EVENT, readAuthProfile, type AuthProfile } from '../account-session';
import { VAULT_ACCOUNT_CHANGED_EVENT } from '../auth-events';
import { isSigningOut } from '../credential-generation';
import { currentAccessToken } from '../stored-session';

const EVENTS = [VAULT_ACCOUNT_CHANGED_EVENT, AUTH_CHANGED_EVENT, 'storage'];

/**
 * The stored profile while no sign-out is under way and the token is usable
 * (or, with `allowStale`, whatever the token's state); else null.
 */
export function useSignedInProfile(allowStale: boolean): AuthProfile | null {
  const [, setReads] = useState(0);
  useEffect(() => {
    const reread = () => setReads((count) => count + 1);
    for (const name of EVENTS) window.addEventListener(name, reread);
    return () => {
      for (const name of EVENTS) window.removeEventListener(name, reread);
    };
  }, []);
  if (isSigningOut()) return null;
  if (!allowStale && currentAccessToken() === null) return null;
  return readAuthProfile();
}
