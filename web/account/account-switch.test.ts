// Taking over a sign-in and signing out against the service stub, with the
// real device session: the order of the writes, the refusals and what they
// leave, the credential generation and its listeners, the session-end
// hooks, the exclusive section and the watch on other windows' storage.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceError } from '../engine/workspace-error';
import { FakeWebLocks, installWebLocks } from '../testing/fakes/web-locks';
import { issueSession, type IssuedSession, signedInWith } from '../testing/unit/device-sessions';
import { reasonOf, rejectionOf } from '../testing/unit/rejection-of';
import { CATALOG_KEY, OPEN_ENTRY_EVENT, onBeforeWorkspaceSwitch, onWorkspaceSwitchRefusal, readWorkspaceCatalog } from '../sync';
import { ACCOUNT_SESSION_LOCK } from './account-session-section';
import {
  adoptSignedInSession,
  NEW_SESSION_NOT_SAVED,
  OTHER_ACCOUNT_SHOWN,
  PREVIOUS_SESSION_NOT_STOPPED,
  SESSION_END_NOT_SAVED,
  SIGNED_IN_AS_OTHER_ACCOUNT,
  signInToShownAccount,
  signOutAccount,
  signOutEndedSession,
} from './account-switch';
import { credentialStore, loadCredentialStore } from './active-credential-store';
import { AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT, VAULT_CATALOG_CHANGED_EVENT } from './auth-events';
import { watchAuthStorage } from './auth-storage-watch';
import { accountCredential, fenceAccountWork, isSigningOut, onAccountSessionChange, setSigningOut } from './credential-generation';
import {
  AUTH_PENDING_KEY,
  AUTH_PROFILE_KEY,
  AUTH_TOKEN_KEY,
  DEVICE_SESSION_FAMILY_KEY,
  INSTALLATION_HANDLE_KEY,
  NATIVE_SESSION_KEY,
} from './credential-keys';
import { DEVICE_SESSION_ORIGIN } from './device-session-record';
import { cancelDesktopSessionRenewal, renewDesktopSession } from './device-session';
import { SIGN_IN_REQUEST_TIMEOUT_MS, VERIFICATION_DEADLINE_MS, VERIFICATION_EXPIRED } from './password-challenge';
import { requestPasswordSignIn, type SignedInResult } from './password-sign-in';
import { onSessionEnd, runSessionEndHooks } from './session-end-hooks';
import { SIGNED_OUT_KEY } from './signed-out-flag';
import { endSignOutHold, heldSignOut, SIGN_OUT_HELD, SIGN_OUT_HOLD_RETRY_MS } from './sign-out-hold';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../testing/unit/service-stub');
  const { CredentialMember } = await import('../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));
// The verification page is "shown" by nobody: the attempt stays unverified.
vi.mock('../bridge/shell/opener', () => ({ openUrl: async () => {} }));

const CREATE = 'POST /api/auth/native-session';
const RENEW = 'POST /api/auth/native-session/renew';
const REVOKE = 'POST /api/auth/native-session/revoke';
const REVOKE_SOURCE = 'POST /api/auth/native-session/revoke-source';
const SERVER_SIGN_OUT = 'POST /api/auth/sign-out';
const HOST_REFUSAL = 'Could not update the OS credential store';
const ANNOUNCED = [AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT, VAULT_CATALOG_CHANGED_EVENT];
// What the device session's publish announces once it has the new token.
const PUBLISHED = [AUTH_CHANGED_EVENT, VAULT_ACCOUNT_CHANGED_EVENT];
const DIALOG_OPEN = 'Close the open dialog before switching workspaces. Its draft has been kept.';

afterAll(() => service.close());

let ada: ReturnType<typeof service.addAccount>;
let bo: ReturnType<typeof service.addAccount>;
let events: string[];
const removers: (() => void)[] = [];
const onEvent = (event: Event) => events.push(event.type);
beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  document.body.innerHTML = '';
  ada = service.addAccount({ email: 'ada@example.test' });
  bo = service.addAccount({ email: 'bo@example.test' });
  // The signing-out state outlives a test that left it set, as it outlives a failure in the app.
  setSigningOut(false);
  host.reset();
  await loadCredentialStore();
  events = [];
  for (const name of ANNOUNCED) window.addEventListener(name, onEvent);
});
afterEach(async () => {
  for (const name of ANNOUNCED) window.removeEventListener(name, onEvent);
  for (const remove of removers.splice(0)) remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
  endSignOutHold();
  await cancelDesktopSessionRenewal();
});

// The loaded store holds these entries, and neither the stub nor the host has seen anything yet.
async function given(entries: Record<string, string>): Promise<void> {
  host.reset(entries);
  await loadCredentialStore();
  service.requests.length = 0;
}

async function signedInAs(account: typeof ada): Promise<IssuedSession> {
  const session = await issueSession(service, account);
  await given(signedInWith(account, session, { origin: DEVICE_SESSION_ORIGIN }));
  return session;
}

const signInResult = (account: typeof ada): Promise<SignedInResult> => requestPasswordSignIn(account.email, 'password');
const sent = (key: string) => service.requestsTo(key);

// Local storage whose signed-out flag cannot be set (or removed); everything else works.
function flagRefuses(op: 'setItem' | 'removeItem'): void {
  const real = window.localStorage;
  const wrapper = {
    getItem: (key: string) => real.getItem(key),
    setItem: (key: string, value: string) => {
      if (op === 'setItem' && key === SIGNED_OUT_KEY) throw new DOMException('quota', 'QuotaExceededError');
      real.setItem(key, value);
    },
    removeItem: (key: string) => {
      if (op === 'removeItem' && key === SIGNED_OUT_KEY) throw new DOMException('denied', 'SecurityError');
      real.removeItem(key);
    },
  };
  vi.spyOn(window, 'localStorage', 'get').mockReturnValue(wrapper as unknown as Storage);
}

function activeCatalog(accountId: string): void {
  const entry = { name: 'Plans', vault: { memberAccountId: accountId, syncIntent: 'on' } };
  window.localStorage.setItem(CATALOG_KEY, JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: entry } }));
}

describe('adoptSignedInSession', () => {
  it.each([
    { name: 'with a family id', withFamily: true },
    { name: 'without a family id, which removes the stored one', withFamily: false },
  ])('stores the sign-in in order, $name, then creates its device session', async ({ withFamily }) => {
    const signedIn = await signInResult(ada);
    const result = withFamily ? signedIn : { token: signedIn.token, profile: signedIn.profile };
    await given({ [AUTH_PENDING_KEY]: JSON.stringify(result), [DEVICE_SESSION_FAMILY_KEY]: 'stale-family' });

    await adoptSignedInSession(result);

    expect(host.writes.slice(0, 5)).toEqual([
      `remove ${NATIVE_SESSION_KEY}`,
      `set ${AUTH_PROFILE_KEY}`,
      `${withFamily ? 'set' : 'remove'} ${DEVICE_SESSION_FAMILY_KEY}`,
      `set ${AUTH_TOKEN_KEY}`,
      `remove ${AUTH_PENDING_KEY}`,
    ]);
    expect(JSON.parse(host.record.get(AUTH_PROFILE_KEY)!)).toEqual(result.profile);
    expect(host.record.has(AUTH_PENDING_KEY)).toBe(false);
    expect(events).toEqual([...ANNOUNCED, ...PUBLISHED]);
    const [create, ...more] = sent(CREATE);
    expect(more).toEqual([]);
    expect(create!.headers.authorization).toBe(`Bearer ${result.token}`);
    const record = JSON.parse(host.record.get(NATIVE_SESSION_KEY)!);
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(record.accessToken);
    expect(host.record.get(DEVICE_SESSION_FAMILY_KEY)).toBe(record.deviceSessionFamilyId);
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBeNull();
    expect(isSigningOut()).toBe(false);
    expect(accountCredential(ada.id)?.token).toBe(record.accessToken);
  });

  it('refuses another account while one is signed in: nothing but its own pending sign-in changes', async () => {
    await signedInAs(ada);
    const generation = accountCredential(ada.id)!.generation;
    const theirs = await signInResult(bo);
    await credentialStore().set(AUTH_PENDING_KEY, JSON.stringify(theirs));
    const before = { ...Object.fromEntries(host.record) };
    host.writes.length = 0;
    service.requests.length = 0;

    expect(((await rejectionOf(adoptSignedInSession(theirs))) as Error).message).toBe(SIGNED_IN_AS_OTHER_ACCOUNT);

    expect(host.writes).toEqual([`remove ${AUTH_PENDING_KEY}`]);
    const { [AUTH_PENDING_KEY]: _pending, ...kept } = before;
    expect(Object.fromEntries(host.record)).toEqual(kept);
    expect(accountCredential(ada.id)!.generation).toBe(generation);
    expect(events).toEqual([]);
    expect(service.requests).toEqual([]);
    expect(isSigningOut()).toBe(false);
  });

  it.each([
    { name: 'the flag cannot be set', arrange: () => flagRefuses('setItem'), message: PREVIOUS_SESSION_NOT_STOPPED, writes: 0 },
    { name: 'a credential write fails', arrange: () => host.fail(HOST_REFUSAL), message: NEW_SESSION_NOT_SAVED, writes: 1 },
    { name: 'the flag cannot be cleared', arrange: () => flagRefuses('removeItem'), message: NEW_SESSION_NOT_SAVED, writes: 5 },
  ])('when $name: announced, thrown, and the device stays signed out', async ({ arrange, message, writes }) => {
    const result = await signInResult(ada);
    service.requests.length = 0;
    arrange();

    const error = (await rejectionOf(adoptSignedInSession(result))) as Error;

    expect(error.message).toBe(message);
    expect(error.message).not.toContain(result.token);
    expect(host.writes).toHaveLength(writes);
    expect(events).toEqual(ANNOUNCED);
    expect(isSigningOut()).toBe(true);
    expect(accountCredential(ada.id)).toBeNull();
    // No device session for a half-stored sign-in.
    await renewDesktopSession(true);
    expect([...sent(CREATE), ...sent(RENEW)]).toEqual([]);
  });
});

describe('signOutAccount', () => {
  it('signs out in order: hooks, catalog, the service, the keys, then the device session with its refresh token', async () => {
    const session = await signedInAs(ada);
    activeCatalog(ada.id);
    const order: string[] = [];
    removers.push(onSessionEnd(() => void order.push('hook')));
    host.onWrite = (entry) => order.push(entry);
    service.route(SERVER_SIGN_OUT, () => {
      order.push('server sign-out');
      return { status: 200, body: {} };
    });

    await signOutAccount();

    expect(order).toEqual([
      'hook',
      'server sign-out',
      `remove ${AUTH_TOKEN_KEY}`,
      `remove ${AUTH_PROFILE_KEY}`,
      `remove ${AUTH_PENDING_KEY}`,
      `remove ${DEVICE_SESSION_FAMILY_KEY}`,
      `remove ${NATIVE_SESSION_KEY}`,
    ]);
    expect(readWorkspaceCatalog().active).toBeNull();
    const [signOut] = sent(SERVER_SIGN_OUT);
    expect(signOut!.headers.authorization).toBeUndefined();
    const [revoke, ...more] = sent(REVOKE);
    expect(more).toEqual([]);
    expect(revoke!.body).toEqual({ refreshToken: session.refreshToken });
    expect(sent(REVOKE_SOURCE)).toEqual([]);
    expect(service.tokenState(session.accessToken)).toBe('revoked');
    expect(Object.fromEntries(host.record)).toEqual({});
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe('1');
    expect(isSigningOut()).toBe(true);
    expect(events).toEqual(ANNOUNCED);
  });

  it('lets no renewal in flight publish its token after the removals', async () => {
    await signedInAs(ada);
    // The renewal is held inside its publish, past every check it makes: only the wait fences it.
    let publishing = false;
    host.onWrite = (entry) => {
      if (entry !== `set ${DEVICE_SESSION_FAMILY_KEY}`) return;
      publishing = true;
      host.hold();
    };
    const renewal = renewDesktopSession(true);
    await vi.waitFor(() => expect(publishing).toBe(true));

    const signingOut = signOutAccount();
    // Time for a sign-out that did not wait to reach its removals.
    await new Promise((resolve) => setTimeout(resolve, 200));
    host.release();
    await signingOut;
    await renewal;

    // The installation's handle, written by the registration the publish started, outlives any session.
    expect([...host.record.keys()].filter((key) => key !== INSTALLATION_HANDLE_KEY)).toEqual([]);
    expect(sent(REVOKE)).toHaveLength(1);
  });

  it.each([
    {
      name: 'a switch guard refuses: nothing changes',
      arrange: () => {
        const dialog = document.createElement('div');
        dialog.setAttribute('aria-modal', 'true');
        document.body.append(dialog);
      },
      message: DIALOG_OPEN,
      flag: null,
      announced: [],
    },
    { name: 'the flag cannot be set', arrange: () => flagRefuses('setItem'), message: SESSION_END_NOT_SAVED, flag: null, announced: ANNOUNCED },
    {
      name: 'a session-end hook rejects: the token stays',
      arrange: () => removers.push(onSessionEnd(() => Promise.reject(new Error('The open note could not be saved.')))),
      message: 'The open note could not be saved.',
      flag: '1',
      announced: ANNOUNCED,
    },
  ])('when $name', async ({ arrange, message, flag, announced }) => {
    await signedInAs(ada);
    activeCatalog(ada.id);
    const before = { ...Object.fromEntries(host.record) };
    const generation = accountCredential(ada.id)!.generation;
    arrange();

    expect(((await rejectionOf(signOutAccount())) as Error).message).toBe(message);

    expect(Object.fromEntries(host.record)).toEqual(before);
    expect(host.writes).toEqual([]);
    expect(service.requests).toEqual([]);
    expect(readWorkspaceCatalog().active).toBe('w1');
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe(flag);
    expect(events).toEqual(announced);
    if (announced.length === 0) expect(accountCredential(ada.id)!.generation).toBe(generation);
    else expect(accountCredential(ada.id)).toBeNull();
  });

  it('runs two sign-outs one after the other; the second runs the hooks anew', async () => {
    await signedInAs(ada);
    const log: string[] = [];
    removers.push(
      onSessionEnd(async () => {
        log.push('start');
        await new Promise((resolve) => setTimeout(resolve, 20));
        log.push('end');
      }),
    );
    await Promise.all([signOutAccount(), signOutAccount()]);
    expect(log).toEqual(['start', 'end', 'start', 'end']);
    expect(sent(SERVER_SIGN_OUT)).toHaveLength(2);
    expect(sent(REVOKE)).toHaveLength(1);
    expect(events).toEqual([...ANNOUNCED, ...ANNOUNCED]);
  });
});

describe('signOutEndedSession', () => {
  const EDITOR_UNSAVED = 'The open note could not be saved. Its text is still in the editor.';
  const openDialog = () => {
    const dialog = document.createElement('div');
    dialog.setAttribute('aria-modal', 'true');
    document.body.append(dialog);
    return () => dialog.remove();
  };
  const editorCannotSave = () => onBeforeWorkspaceSwitch(() => Promise.reject(new Error(EDITOR_UNSAVED)));

  // The service has ended the session already (this device signed out from the device page).
  async function endedAtTheService(): Promise<IssuedSession> {
    const session = await signedInAs(ada);
    activeCatalog(ada.id);
    service.revokeFamily(session.deviceSessionFamilyId);
    return session;
  }

  it.each([
    { name: 'the guards agree', refuse: null, held: null },
    { name: 'a dialog is open', refuse: openDialog, held: DIALOG_OPEN },
    { name: 'an editor cannot save', refuse: editorCannotSave, held: EDITOR_UNSAVED },
  ])('when $name: the credential goes as at any sign-out, and only a refusal keeps the workspace', async ({ refuse, held }) => {
    await endedAtTheService();
    const order: string[] = [];
    removers.push(onSessionEnd(() => void order.push('hook')));
    if (refuse !== null) removers.push(refuse());
    const generation = accountCredential(ada.id)!.generation;
    const entry = vi.fn();
    window.addEventListener(OPEN_ENTRY_EVENT, entry);
    removers.push(() => window.removeEventListener(OPEN_ENTRY_EVENT, entry));

    await signOutEndedSession();

    expect(order).toEqual(['hook']);
    expect(Object.fromEntries(host.record)).toEqual({});
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe('1');
    expect(accountCredential(ada.id)).toBeNull();
    expect(generation).not.toBe(accountCredential(ada.id)?.generation);
    expect(events).toEqual(ANNOUNCED);
    expect(sent(SERVER_SIGN_OUT)).toHaveLength(1);
    expect(readWorkspaceCatalog().active).toBe(held === null ? null : 'w1');
    expect(heldSignOut()).toBe(held === null ? null : `${SIGN_OUT_HELD} ${held}`);
    expect(entry).not.toHaveBeenCalled();
  });

  it('leaves a held screen for the entry screen once the guards agree, asking again while they refuse', async () => {
    await endedAtTheService();
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let refusal: string | null = 'An import is running.';
    removers.push(onWorkspaceSwitchRefusal(() => refusal));
    const entry = vi.fn();
    window.addEventListener(OPEN_ENTRY_EVENT, entry);
    removers.push(() => window.removeEventListener(OPEN_ENTRY_EVENT, entry));
    await signOutEndedSession();
    expect(heldSignOut()).toBe(`${SIGN_OUT_HELD} An import is running.`);

    const close = openDialog();
    await vi.advanceTimersByTimeAsync(SIGN_OUT_HOLD_RETRY_MS);
    await vi.waitFor(() => expect(heldSignOut()).toBe(`${SIGN_OUT_HELD} ${DIALOG_OPEN}`));
    expect(readWorkspaceCatalog().active).toBe('w1');

    close();
    refusal = null;
    await vi.advanceTimersByTimeAsync(SIGN_OUT_HOLD_RETRY_MS);
    await vi.waitFor(() => expect(entry).toHaveBeenCalledOnce());
    expect(readWorkspaceCatalog().active).toBeNull();
    expect(heldSignOut()).toBeNull();
    // Nothing asks again once it has left.
    await vi.advanceTimersByTimeAsync(3 * SIGN_OUT_HOLD_RETRY_MS);
    expect(entry).toHaveBeenCalledOnce();
  });

  it('lets a sign-in taken over while held keep the workspace', async () => {
    await endedAtTheService();
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const close = openDialog();
    await signOutEndedSession();
    expect(heldSignOut()).not.toBeNull();
    close();

    await adoptSignedInSession(await signInResult(ada));
    await vi.advanceTimersByTimeAsync(2 * SIGN_OUT_HOLD_RETRY_MS);

    expect(heldSignOut()).toBeNull();
    expect(readWorkspaceCatalog().active).toBe('w1');
    expect(accountCredential(ada.id)).not.toBeNull();
  });
});

describe('the credential generation', () => {
  it.each([
    { name: 'sign-out', run: () => signOutAccount() },
    { name: 'an adoption', run: async () => adoptSignedInSession({ ...(await signInResult(ada)), deviceSessionFamilyId: undefined }) },
  ])('calls its listeners inside the raise of $name, while the old token is still stored', async ({ run }) => {
    const session = await signedInAs(ada);
    const seen: unknown[] = [];
    removers.push(
      onAccountSessionChange(() => {
        throw new Error('a listener that fails');
      }),
      onAccountSessionChange(() => seen.push(credentialStore().get(AUTH_TOKEN_KEY), accountCredential(ada.id))),
    );
    await run();
    expect(seen).toEqual([session.accessToken, null]);
  });

  it('moves with a renewed token: work started before it ends with account_changed', async () => {
    await signedInAs(ada);
    const fence = fenceAccountWork(ada.id);
    removers.push(fence.release);
    expect(fence.check()).toEqual(fence.credential);

    await renewDesktopSession(true);

    expect(sent(RENEW)).toHaveLength(1);
    expect(fence.signal.aborted).toBe(false);
    expect(() => fence.check()).toThrow(new WorkspaceError('account_changed'));
    const later = fenceAccountWork(ada.id);
    removers.push(later.release);
    await signOutAccount();
    expect(later.signal.aborted).toBe(true);
    expect(() => later.check()).toThrow(new WorkspaceError('unauthenticated'));
    expect(await reasonOf(Promise.resolve().then(() => fenceAccountWork(ada.id)))).toBe('unauthenticated');
  });

  it('gives no credential for an account other than the signed-in one', async () => {
    await signedInAs(ada);
    expect(accountCredential(ada.id)).toMatchObject({ accountId: ada.id, generation: expect.stringMatching(/^\d+:/) });
    expect(accountCredential(bo.id)).toBeNull();
    expect(() => fenceAccountWork(bo.id)).toThrow(new WorkspaceError('unauthenticated'));
  });
});

describe('runSessionEndHooks', () => {
  it('shares the run in progress and rejects with the first failure by registration', async () => {
    let calls = 0;
    removers.push(
      onSessionEnd(async () => {
        calls += 1;
        await new Promise((resolve) => setTimeout(resolve, 20));
        throw new Error('first');
      }),
      onSessionEnd(() => Promise.reject(new Error('second'))),
      onSessionEnd(() => {
        throw new Error('third');
      }),
    );
    const run = runSessionEndHooks();
    expect(runSessionEndHooks()).toBe(run);
    expect(((await rejectionOf(run)) as Error).message).toBe('first');
    expect(calls).toBe(1);
    await rejectionOf(runSessionEndHooks());
    expect(calls).toBe(2);
  });
});

describe('the exclusive section', () => {
  it('waits for the exclusive Web Lock; signInToShownAccount adopts within its own section', async () => {
    const locks = new FakeWebLocks();
    removers.push(installWebLocks(locks));
    await signInToShownAccount(ada.email, 'password');
    expect(locks.requests).toEqual([{ name: ACCOUNT_SESSION_LOCK, options: { mode: 'exclusive' } }]);
    expect(accountCredential(ada.id)).not.toBeNull();
    expect(sent(CREATE)).toHaveLength(1);
  });

  it('refuses a sign-in to another account than the one shown, storing nothing', async () => {
    expect(((await rejectionOf(signInToShownAccount(bo.email, 'password', ada.id))) as Error).message).toBe(OTHER_ACCOUNT_SHOWN);
    expect(host.writes).toEqual([]);
    expect(events).toEqual([]);
  });

  it('runs sections of this window in the order asked, after a failed one too', async () => {
    const result = await signInResult(ada);
    const failing = signInToShownAccount(bo.email, 'wrong');
    const adopting = adoptSignedInSession(result);
    const signingOut = signOutAccount();
    await rejectionOf(failing);
    await adopting;
    await signingOut;
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false);
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBe('1');
    expect(events).toEqual([...ANNOUNCED, ...PUBLISHED, ...ANNOUNCED]);
  });
});

describe('a sign-in whose request never answers', () => {
  const HELD = { delayMs: 3_600_000, times: 1 };
  const SIGN_IN = 'POST /api/rpc/run sign_in_with_password';
  // The page's timers are fake here; the stub keeps real ones.
  const until = async (done: () => boolean) => {
    while (!done()) await new Promise((resolve) => setImmediate(resolve));
  };

  it.each([
    {
      name: 'a status poll, cut at the verification deadline',
      verification: true,
      held: 'POST /api/auth/password-attempts/:id/status',
      release: () => vi.advanceTimersByTimeAsync(VERIFICATION_DEADLINE_MS),
      message: VERIFICATION_EXPIRED,
      error: undefined,
    },
    {
      name: 'the sign-in request, cut at its own bound',
      verification: false,
      held: SIGN_IN,
      release: () => vi.advanceTimersByTimeAsync(SIGN_IN_REQUEST_TIMEOUT_MS),
      message: 'Could not reach Halvane. Check your connection.',
      error: undefined,
    },
    {
      name: 'the sign-in request, ended by Cancel',
      verification: false,
      held: SIGN_IN,
      release: async (attempt: AbortController) => attempt.abort(),
      message: undefined,
      error: { name: 'AbortError' },
    },
  ])('$name: the section is given back and a sign-out then runs', async ({ verification, held, release, message, error }) => {
    await signedInAs(ada);
    const who = service.addAccount({ email: 'cy@example.test', requiresVerification: verification });
    service.fault(held, HELD);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    try {
      const attempt = new AbortController();
      const signingIn = signInToShownAccount(who.email, 'password', null, attempt.signal).catch((error: Error) => error);
      const signingOut = signOutAccount();
      await until(() => sent(held).length === 1);
      await release(attempt);
      expect(await signingIn).toMatchObject(error ?? { message });
      vi.useRealTimers();
      await signingOut;
    } finally {
      vi.useRealTimers();
    }
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false);
    expect(sent(SERVER_SIGN_OUT)).toHaveLength(1);
    expect(sent(SIGN_IN).filter((request) => request.status === 200)).toEqual([]);
  });
});

describe('watchAuthStorage', () => {
  const fromAnotherWindow = (key: string | null) => window.dispatchEvent(new StorageEvent('storage', { key, storageArea: window.localStorage }));

  it.each([
    { name: 'another window signed out', key: SIGNED_OUT_KEY, flag: '1', raises: true, signedOut: true },
    { name: 'another window signed in', key: SIGNED_OUT_KEY, flag: null, raises: true, signedOut: false },
    { name: 'another window cleared the storage', key: null, flag: null, raises: true, signedOut: false },
    { name: 'another key changed', key: 'kest:boot', flag: null, raises: false, signedOut: false },
  ])('$name', async ({ key, flag, raises, signedOut }) => {
    await signedInAs(ada);
    removers.push(watchAuthStorage());
    let raised = 0;
    removers.push(onAccountSessionChange(() => (raised += 1)));
    let finishHook = () => {};
    let hookRuns = 0;
    removers.push(
      onSessionEnd(
        () =>
          new Promise<void>((resolve) => {
            hookRuns += 1;
            finishHook = resolve;
          }),
      ),
    );
    if (flag !== null) window.localStorage.setItem(SIGNED_OUT_KEY, flag);

    fromAnotherWindow(key);

    expect(raised).toBe(raises ? 1 : 0);
    expect(isSigningOut()).toBe(signedOut);
    if (signedOut) {
      // Announced once the hooks have settled.
      expect(hookRuns).toBe(1);
      expect(events).toEqual([]);
      finishHook();
      await vi.waitFor(() => expect(events).toEqual(ANNOUNCED));
      expect(accountCredential(ada.id)).toBeNull();
    } else {
      expect(hookRuns).toBe(0);
      expect(events).toEqual(raises ? ANNOUNCED : []);
      expect(accountCredential(ada.id)).not.toBeNull();
    }
  });
});
