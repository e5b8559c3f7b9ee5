// Where this device stands when a sign-in link is redeemed: which account it
// holds (whose e-mail a link must be for), and the barrier a new sign-in
// must re-attach to after the reload. Read afresh for every link.

import { activeWorkspaceRecord, readDetachedFlag, readLastUserFlag, type ActiveWorkspace } from '../../sync';
import { isSignedOutFlag } from '../signed-out-flag';
import { currentAccessToken, readAuthProfile, type AuthProfile } from '../stored-session';

export interface SignInLinkStanding {
  /** The account signed in here, or null. */
  held: AuthProfile | null;
  /** The detached device's barrier, or the id of an active workspace bound to no account; else null. */
  barrier: string | null;
}

// A catalog that cannot be read has no active workspace.
function activeWorkspace(): ActiveWorkspace | null {
  try {
    return activeWorkspaceRecord();
  } catch {
    return null;
  }
}

// Only a profile with an id and an address can be compared with a link.
function storedProfile(): AuthProfile | null {
  const profile = readAuthProfile();
  return profile !== null && typeof profile.id === 'string' && typeof profile.email === 'string' ? profile : null;
}

export function signInLinkStanding(): SignInLinkStanding {
  const detached = readDetachedFlag();
  if (detached !== null) return { held: null, barrier: detached };

  const active = activeWorkspace();
  const signedIn = currentAccessToken() !== null && !isSignedOutFlag();
  if (signedIn && (active === null || active.record.vault !== undefined || active.record.localNavigation != null)) {
    return { held: storedProfile(), barrier: null };
  }
  if (active !== null && !active.bound) return { held: null, barrier: active.id };

  // The catalog update keeps the active workspace's account in the last-user
  // flag: the stored profile counts only when it is that account.
  const profile = storedProfile();
  return { held: profile !== null && readLastUserFlag() === profile.id ? profile : null, barrier: null };
}
