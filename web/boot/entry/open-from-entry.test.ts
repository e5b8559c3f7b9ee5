// Opening from the entry screen on the memory backend, with the real catalog
// and credential store (over the host's credential member).
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore } from '../../account';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../../account/credential-keys';
import type { WorkspaceBackend } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { catalogWorkspaceStorage, readWorkspaceCatalog, updateWorkspaceCatalog, type EntryDraft, type WorkspaceCatalogEntry } from '../../sync';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import {
  ACCOUNT_CHANGED,
  DOWNLOAD_FIRST,
  IDENTITY_CHANGED,
  NEEDS_RECOVERY,
  openWorkspaceFromEntry,
  SELECTION_CHANGED,
  SIGN_IN_TO_OPEN,
} from './open-from-entry';

const { host } = await vi.hoisted(async () => {
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  return { host: new CredentialMember() };
});
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

const ADA = 'a0000000-0000-4000-8000-000000000001';
const READY = { state: 'ready' };
let database: MemoryWorkspaceDatabase;
let opened: string[];
let closed: string[];

function backend(workspaceId: string): Promise<WorkspaceBackend> {
  opened.push(workspaceId);
  const made = createMemoryWorkspaceBackend(workspaceId, database);
  const close = made.close.bind(made);
  made.close = async () => {
    closed.push(workspaceId);
    await close();
  };
  return Promise.resolve(made);
}
const environment = () => catalogWorkspaceStorage(backend);

async function signedInAs(accountId: string | null): Promise<void> {
  host.reset(
    accountId === null ? {} : { [AUTH_TOKEN_KEY]: 'token', [AUTH_PROFILE_KEY]: JSON.stringify({ id: accountId, email: 'ada@example.test' }) },
  );
  await loadCredentialStore();
}

async function given(workspaces: Record<string, WorkspaceCatalogEntry>, entryDraft?: EntryDraft): Promise<void> {
  await updateWorkspaceCatalog((catalog) => ({ ...catalog, workspaces, ...(entryDraft === undefined ? {} : { entryDraft }) }));
}

const metaOf = async (workspaceId: string) => (await createMemoryWorkspaceBackend(workspaceId, database).read(['meta'])).buckets.meta ?? [];

beforeEach(async () => {
  window.localStorage.clear();
  database = new MemoryWorkspaceDatabase();
  opened = [];
  closed = [];
  await signedInAs(ADA);
});

describe('openWorkspaceFromEntry refuses, with the sentence to show', () => {
  it.each<[string, Record<string, WorkspaceCatalogEntry>, string | null, string]>([
    ['an entry that is gone', {}, ADA, SELECTION_CHANGED],
    ['an entry being removed', { w1: { name: 'Home', vault: {}, deletion: { requestedAt: '2026-01-01T00:00:00Z' } } }, ADA, SELECTION_CHANGED],
    ['another account than the one shown', { w1: { name: 'Home', vault: {} } }, null, ACCOUNT_CHANGED],
    ['an entry without a copy', { w1: { name: 'Home' } }, ADA, DOWNLOAD_FIRST],
    [
      'a copy of an account not signed in',
      { w1: { name: 'Team', vault: { memberAccountId: 'someone-else', syncIntent: 'on' } } },
      ADA,
      SIGN_IN_TO_OPEN,
    ],
    ['a ready copy that lost its meta record', { w1: { name: 'Home', vault: {}, initialization: READY } }, ADA, NEEDS_RECOVERY],
  ])('%s', async (_case, workspaces, shown, sentence) => {
    // A database that was written once: what it lost is its records, not its file.
    await createMemoryWorkspaceBackend('w1', database).commit({ expectedCounter: 0, writes: [] });
    await given(workspaces);
    const before = window.localStorage.getItem('kest:flat-v1:workspaces');
    await expect(openWorkspaceFromEntry('w1', shown, () => undefined, environment())).rejects.toThrow(sentence);
    expect(window.localStorage.getItem('kest:flat-v1:workspaces')).toBe(before);
    expect(await metaOf('w1')).toEqual([]);
    expect(closed).toEqual(opened);
  });

  it.each([
    ['missing', 'local', { vault: {} }, 'This workspace’s database file is missing from this device: it was removed'],
    ['empty', 'local', { vault: {} }, 'This workspace’s database file on this device is empty: what it held was erased'],
    [
      'missing',
      'synced',
      { vault: { remote: { id: 'v1', incarnation: 'i1' }, memberAccountId: ADA } },
      'Your other workspaces are kept, and your account keeps this workspace: choose a workspace, then Repair download',
    ],
  ] as const)('a ready %2$s copy whose file is %1$s says so, and writes nothing', async (state, _kind, entry, sentence) => {
    await given({ w1: { name: 'Home', ...entry, initialization: READY } });
    const looking = async (workspaceId: string) => Object.assign(await backend(workspaceId), { fileState: async () => state });
    await expect(openWorkspaceFromEntry('w1', ADA, () => undefined, catalogWorkspaceStorage(looking))).rejects.toThrow(sentence);
    expect(await metaOf('w1')).toEqual([]);
  });

  it('a signed-out screen opening a bound copy asks for its account', async () => {
    await signedInAs(null);
    await given({ w1: { name: 'Team', vault: { remote: { id: 'v1', incarnation: 'i1' }, memberAccountId: ADA } } });
    await expect(openWorkspaceFromEntry('w1', null, () => undefined, environment())).rejects.toThrow(SIGN_IN_TO_OPEN);
  });

  it('a copy whose stored vault is another incarnation than the catalog says', async () => {
    await given({
      w1: { name: 'Team', vault: { remote: { id: 'v1', incarnation: 'i2' }, memberAccountId: ADA, syncIntent: 'on' }, initialization: READY },
    });
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize({
      binding: { id: 'v1', incarnation: 'i1', accountId: ADA },
    });
    await expect(openWorkspaceFromEntry('w1', ADA, () => undefined, environment())).rejects.toThrow(IDENTITY_CHANGED);
    expect(readWorkspaceCatalog().active).toBeNull();
  });

  it('stops where the check throws, before the storage is opened', async () => {
    await given({ w1: { name: 'Home', vault: { syncIntent: 'off' } } });
    let checks = 0;
    const check = () => {
      if (++checks === 2) throw new Error('The workspace chooser closed. Open this workspace again.');
    };
    await expect(openWorkspaceFromEntry('w1', ADA, check, environment())).rejects.toThrow('The workspace chooser closed');
    expect(opened).toEqual([]);
  });
});

describe('openWorkspaceFromEntry opens', () => {
  it('makes a new copy’s meta record, closes it, then makes it active, used now, and clears its draft', async () => {
    await given({ w1: { name: 'Home', vault: { syncIntent: 'off' }, initialization: { state: 'pending' } }, w2: { name: 'Other', vault: {} } }, {
      accountId: ADA,
      databaseId: 'w1',
      mode: 'local',
    } as EntryDraft);
    const checks: number[] = [];
    const before = Date.now();
    await openWorkspaceFromEntry('w1', ADA, () => checks.push(opened.length), environment());
    expect(checks.length).toBeGreaterThanOrEqual(3);
    expect(await metaOf('w1')).toHaveLength(1);
    expect(closed).toEqual(['w1']);
    const catalog = readWorkspaceCatalog();
    expect(catalog.active).toBe('w1');
    expect(catalog.entryDraft ?? null).toBeNull();
    expect(Date.parse(catalog.workspaces.w1!.lastUsedAt!)).toBeGreaterThanOrEqual(before - 1);
    expect(catalog.workspaces.w2).toEqual({ name: 'Other', vault: {} });
  });

  it("keeps another workspace's draft", async () => {
    const draft: EntryDraft = { accountId: ADA, databaseId: 'w2', mode: 'local' };
    await given({ w1: { name: 'Home', vault: {} }, w2: { name: 'Draft', vault: {}, initialization: { state: 'pending' } } }, draft);
    await openWorkspaceFromEntry('w1', ADA, () => undefined, environment());
    expect(readWorkspaceCatalog().entryDraft).toEqual(draft);
  });
});
