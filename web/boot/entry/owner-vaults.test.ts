// The account's workspaces against the service stub, with the real catalog
// and credential store (over the host's credential member).
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore, VAULT_CATALOG_CHANGED_EVENT } from '../../account';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../../account/credential-keys';
import { setSigningOut } from '../../account/credential-generation';
import { readWorkspaceCatalog, updateWorkspaceCatalog } from '../../sync';
import { profileOf } from '../../testing/unit/device-sessions';
import { listOwnerVaults, OWNER_VAULTS_PATH } from './owner-vaults';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../../testing/unit/service-stub');
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

const LIST = `GET ${OWNER_VAULTS_PATH}`;
afterAll(() => service.close());

let ada: ReturnType<typeof service.addAccount>;
let changes: number;
const onChange = () => changes++;
beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  setSigningOut(false);
  ada = service.addAccount({ email: 'ada@example.test' });
  changes = 0;
  window.addEventListener(VAULT_CATALOG_CHANGED_EVENT, onChange);
});
afterEach(() => window.removeEventListener(VAULT_CATALOG_CHANGED_EVENT, onChange));

async function signedIn(): Promise<string> {
  const { token } = service.issueAccessToken(ada.id);
  host.reset({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(ada)) });
  await loadCredentialStore();
  return token;
}

async function withCopyOf(vault: { id: string; incarnation: string }, name: string): Promise<void> {
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: { ...catalog.workspaces, w1: { name, vault: { remote: { id: vault.id, incarnation: vault.incarnation }, memberAccountId: ada.id } } },
  }));
}

describe('listOwnerVaults', () => {
  it('sends nothing and answers [] when signed out', async () => {
    host.reset({});
    await loadCredentialStore();
    expect(await listOwnerVaults()).toEqual([]);
    window.localStorage.setItem('kest:signedOut', '1');
    await signedIn();
    window.localStorage.setItem('kest:signedOut', '1');
    expect(await listOwnerVaults()).toEqual([]);
    expect(service.requestsTo(LIST)).toHaveLength(0);
  });

  it("answers the account's own workspaces, asked with its bearer token", async () => {
    const token = await signedIn();
    const team = service.addVault({ ownerId: ada.id, name: 'Team', lastUsedAt: '2026-05-01T10:00:00Z' });
    const other = service.addAccount({ email: 'bo@example.test' });
    service.addVault({ ownerId: other.id, name: 'Not hers' });
    expect(await listOwnerVaults()).toEqual([{ ...team, sequence: 0 }]);
    expect(service.requestsTo(LIST).map((request) => request.headers.authorization)).toEqual([`Bearer ${token}`]);
    expect(changes).toBe(0);
  });

  it('takes a renamed workspace’s name into the catalog and says so once; an unchanged list changes nothing', async () => {
    await signedIn();
    const team = service.addVault({ ownerId: ada.id, name: 'Team' });
    await withCopyOf(team, 'Team');
    await listOwnerVaults();
    expect(changes).toBe(0);
    const before = window.localStorage.getItem('kest:flat-v1:workspaces');

    service.vault(team.id)!.name = 'Team plans';
    await listOwnerVaults();
    expect(readWorkspaceCatalog().workspaces.w1!.name).toBe('Team plans');
    expect(changes).toBe(1);
    expect(before).not.toBe(window.localStorage.getItem('kest:flat-v1:workspaces'));

    await listOwnerVaults();
    expect(changes).toBe(1);
  });

  it.each([
    ['a 503', { status: 503 }],
    ['a cut connection', { drop: true as const }],
  ])('rejects on %s and leaves the catalog alone', async (_case, fault) => {
    await signedIn();
    const team = service.addVault({ ownerId: ada.id, name: 'Renamed' });
    await withCopyOf(team, 'Team');
    service.fault(LIST, { ...fault, times: 1 });
    await expect(listOwnerVaults()).rejects.toThrow();
    expect(readWorkspaceCatalog().workspaces.w1!.name).toBe('Team');
    expect(changes).toBe(0);
  });
});
