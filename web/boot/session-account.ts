// The account as the workspace session sees it, handed to web/sync at
// start-up (web/sync sits below the account and cannot import it).

import {
  adoptSignedInSession,
  fenceAccountWork,
  hasForeignPendingSignIn,
  onSessionEnd,
  readPendingSignIn,
  signedInAccountId,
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
};
