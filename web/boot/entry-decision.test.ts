// The page's start-up decision with the real account: a pending sign-in is
// taken over first (against the service stub and a fake host record), one
// for another account than the signed-in one is refused; and the gate's rule
// for a failed decision.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { rejectionOf } from '../testing/unit/rejection-of';
import { issueSession, signedInWith } from '../testing/unit/device-sessions';
import type { WorkspaceCatalog } from '../sync';
import { entryAfterFailure } from './workspace-entry-gate';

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

afterAll(() => service.close());

const PENDING = 'halvane.auth.pending';
const TOKEN = 'halvane.auth.token';

// A page of its own: the decision is one promise per page.
async function freshPage() {
  vi.resetModules();
  const account = await import('../account');
  const sync = await import('../sync');
  const { sessionAccountOfThisDevice } = await import('./session-account');
  sync.installSessionAccount(sessionAccountOfThisDevice);
  await account.loadCredentialStore();
  return { account, sync };
}

beforeEach(() => {
  service.reset();
  localStorage.clear();
});

describe('decideEntry', () => {
  it('takes a pending sign-in over first, then decides for its account', async () => {
    const ada = service.addAccount({ email: 'ada@example.test' });
    const { account: signIn } = await freshPage();
    const result = await signIn.requestPasswordSignIn(ada.email, 'password');
    localStorage.setItem(
      'kest:flat-v1:workspaces',
      JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: { vault: { syncIntent: 'off' } } }, entryChoices: { [ada.id]: 'w1' } }),
    );
    host.reset({ [PENDING]: JSON.stringify(result) });
    const { account, sync } = await freshPage();
    expect(account.signedInAccountId()).toBeNull();

    const decision = sync.decideEntry();
    expect(sync.decideEntry()).toBe(decision);
    // Signed in now, and the active local workspace is this account's choice: the app opens directly.
    expect(await decision).toBe(false);
    expect(account.signedInAccountId()).toBe(ada.id);
    // The adoption's renewal has made the device session for it.
    expect(account.credentialStore().get(TOKEN)).not.toBeNull();
    expect(account.credentialStore().get(PENDING)).toBeNull();
    expect(service.requestsTo('POST /api/auth/native-session')).toHaveLength(1);
    await account.cancelDesktopSessionRenewal();
  });

  it('refuses a pending sign-in of another account than the signed-in one, and keeps the session', async () => {
    const ada = service.addAccount({ email: 'ada@example.test' });
    const bo = service.addAccount({ email: 'bo@example.test' });
    const { account: signIn } = await freshPage();
    const other = await signIn.requestPasswordSignIn(bo.email, 'password');
    const session = await issueSession(service, ada);
    host.reset({ ...signedInWith(ada, session, { origin: service.origin }), [PENDING]: JSON.stringify(other) });
    const { account, sync } = await freshPage();

    expect(((await rejectionOf(sync.decideEntry())) as Error).message).toBe(
      'Sign out of the current account before using another account. All local workspaces will stay on this device.',
    );
    expect(account.signedInAccountId()).toBe(ada.id);
    expect(account.credentialStore().get(TOKEN)).toBe(session.accessToken);
    expect(account.credentialStore().get(PENDING)).toBeNull();
  });
});

const local = { vault: { syncIntent: 'off' as const } };
const catalog = (active: string | null, workspaces: WorkspaceCatalog['workspaces']): WorkspaceCatalog => ({ version: 1, active, workspaces });

describe('after a failed decision', () => {
  it.each<[string, WorkspaceCatalog, boolean]>([
    ['no active workspace', catalog(null, { w1: local }), true],
    ['an active workspace with a vault', catalog('w1', { w1: local }), true],
    ['an active workspace with local navigation only', catalog('w1', { w1: { localNavigation: {} } }), true],
    ['an active workspace with neither', catalog('w1', { w1: { name: 'Bare' } }), false],
    ['an active id the catalog lost', catalog('gone', {}), true],
    ['an attach pending, nothing active', catalog(null, { w1: { ...local, attach: {} } }), false],
    ['a deletion pending elsewhere', catalog('w1', { w1: local, w2: { ...local, deletion: { requestedAt: 'now' } } }), false],
  ])('with %s', (_case, given, entry) => {
    expect(entryAfterFailure(given)).toBe(entry);
  });
});
