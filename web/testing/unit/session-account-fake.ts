// Unit-test stand-in for the account as web/sync sees it (SessionAccount):
// one signed-in account with a bearer token; `switchAccount` and `signOut`
// end the work fenced for it the way the account subsystem does (abort at
// once, then "account_changed" or "unauthenticated" on the next check).

import { WorkspaceError } from '../../engine/workspace-error';
import type { AccountWorkFence, SessionAccount } from '../../sync/session/session-account';

export interface FakeSessionAccount extends SessionAccount {
  accountId: string | null;
  token: string;
  switchAccount(accountId: string, token: string): void;
  signOut(): void;
  /** Runs every registered session-end hook. */
  endSession(): Promise<void>;
}

export function fakeSessionAccount(accountId: string | null, token = 'token-1'): FakeSessionAccount {
  let generation = 0;
  const changes = new Set<() => void>();
  const hooks = new Set<() => Promise<void> | void>();
  const raise = () => {
    generation += 1;
    for (const change of [...changes]) change();
  };
  const fake: FakeSessionAccount = {
    accountId,
    token,
    signedInAccountId: () => fake.accountId,
    foreignPendingSignIn: () => null,
    adoptSignIn: async () => {},
    watchAuthStorage: () => () => {},
    stopAwaitingAttach: async () => {},
    fenceAccountWork(wanted: string): AccountWorkFence {
      const current = () => {
        if (fake.accountId !== wanted) throw new WorkspaceError('unauthenticated');
        return { accountId: wanted, token: fake.token };
      };
      const credential = current();
      const started = generation;
      const controller = new AbortController();
      const abort = () => controller.abort(new WorkspaceError('account_changed'));
      changes.add(abort);
      return {
        credential,
        signal: controller.signal,
        check: () => {
          const now = current();
          if (generation !== started) throw new WorkspaceError('account_changed');
          return now;
        },
        release: () => changes.delete(abort),
      };
    },
    onSessionEnd(hook) {
      hooks.add(hook);
      return () => hooks.delete(hook);
    },
    switchAccount(next, nextToken) {
      fake.accountId = next;
      fake.token = nextToken;
      raise();
    },
    signOut() {
      fake.accountId = null;
      raise();
    },
    async endSession() {
      await Promise.all([...hooks].map((hook) => hook()));
    },
  };
  return fake;
}
