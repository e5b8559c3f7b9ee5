// The end of an attach made on this device: a download of one of the
// account's own workspaces, or the publication of a local one, has bound a
// workspace copy here to the account. The service may still show the account
// as waiting to be attached from a desktop; once attached it is told to stop.
// The download and publication flows call this once their copy is bound.

import { sessionAccount, type SessionAccount } from './session-account';

/** Called by this device's download or publication once it has attached a workspace to `accountId`; never rejects. */
export function attachFinished(accountId: string, account: Pick<SessionAccount, 'stopAwaitingAttach'> = sessionAccount()): Promise<void> {
  return account.stopAwaitingAttach(accountId).catch(() => {});
}
