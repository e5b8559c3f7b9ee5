// The account as the workspace session sees it, handed to web/sync at
// start-up (web/sync sits below the account and cannot import it).

import {
  adoptSignedInSession,
  currentAccessToken,
  fenceAccountWork,
  hasForeignPendingSignIn,
  onSessionEnd,
  readPendingSignIn,
  signedInAccountId,
  stopAwaitingAttachFromDesktop,
  watchAuthStorage,
} from '../account';
import type { SessionAccount } from '../sync';

export const sessionAccountOfThisDevice: SessionAccount = {
  signedInAccountId,
  foreignPendingSignIn: () => (hasForeignPendingSignIn() ? readPendingSignIn() : null),
  adoptSignIn: (result) => adoptSignedInSession(result),
  watchAuthStorage,
  fenceAccountWork,
  onSessionEnd,
  stopAwaitingAttach: async (accountId) => {
    // Only with the account's own usable token: another account's must not speak for it.
    const token = currentAccessToken();
    if (token !== null && signedInAccountId() === accountId) await stopAwaitingAttachFromDesktop(token, accountId);
  },
};
