import { describe, expect, it } from 'vitest';
import type { WorkspaceMeta } from '../../store/workspace-meta';
import type { WorkspaceCatalog, WorkspaceCatalogEntry } from '../catalog/workspace-catalog';
import { buildWorkspaceRows, type OwnerVault, type WorkspaceStateRead } from './workspace-rows';

const ADA = 'account-ada';
const AT = '2026-03-01T10:00:00.000Z';
const BO = 'account-bo';
const READY = { state: 'ready' };
const bound = (id: string, incarnation = 'i1', member = ADA, syncIntent: 'on' | 'off' = 'on') => ({
  remote: { id, incarnation },
  memberAccountId: member,
  syncIntent,
});
const meta = (initialized: boolean) => ({ state: { initialized } as WorkspaceMeta });
const unreadable: WorkspaceStateRead = { state: null, error: 'workspace_cache_missing' };
const vault = (id: string, incarnation = 'i1', name = `Vault ${id}`, lastUsedAt: string | null = null): OwnerVault => ({
  id,
  ownerId: ADA,
  incarnation,
  name,
  lastUsedAt,
});
const catalogOf = (workspaces: Record<string, WorkspaceCatalogEntry>): WorkspaceCatalog => ({ version: 1, active: null, workspaces });

describe('buildWorkspaceRows: kinds and details', () => {
  it.each<[string, WorkspaceCatalogEntry, WorkspaceStateRead | undefined, OwnerVault[], string, string, boolean]>([
    ['a local copy', { name: 'Home', vault: { syncIntent: 'off' } }, undefined, [], 'Local', 'Only on this device', true],
    ['a local copy that was read', { name: 'Home', vault: {}, initialization: READY }, meta(true), [], 'Local', 'Only on this device', true],
    [
      'a local copy whose state could not be read',
      { name: 'Home', vault: {}, initialization: READY },
      unreadable,
      [],
      'Local',
      'Saved local data could not be opened. It has been kept.',
      false,
    ],
    [
      'a synced copy',
      { name: 'Team', vault: bound('v1'), initialization: READY },
      meta(true),
      [vault('v1')],
      'Synced',
      'On this device and in your account',
      true,
    ],
    [
      'a synced copy with sync off',
      { name: 'Team', vault: bound('v1', 'i1', ADA, 'off'), initialization: READY },
      meta(true),
      [vault('v1')],
      'Synced',
      'On this device and in your account · sync off',
      true,
    ],
    [
      'a bound copy the account does not list',
      { name: 'Team', vault: bound('v1'), initialization: READY },
      meta(true),
      [],
      'Existing',
      'Existing local copy · sync unverified',
      true,
    ],
    [
      'a bound copy whose state could not be read',
      { name: 'Team', vault: bound('v1'), initialization: READY },
      unreadable,
      [vault('v1')],
      'Synced',
      'Saved local data could not be opened. It has been kept.',
      false,
    ],
    [
      'a bound copy not ready',
      { name: 'Team', vault: bound('v1'), initialization: { state: 'pending' } },
      undefined,
      [vault('v1')],
      'Synced',
      'Download incomplete · open to retry',
      true,
    ],
    [
      'a bound copy of another incarnation',
      { name: 'Team', vault: bound('v1', 'old'), initialization: READY },
      meta(true),
      [vault('v1', 'new')],
      'Synced',
      'Download again to repair this cache',
      false,
    ],
    [
      'a ready bound copy with uninitialised metadata',
      { name: 'Team', vault: bound('v1'), initialization: READY },
      meta(false),
      [],
      'Existing',
      'Download again to repair this cache',
      false,
    ],
  ])('%s', (_case, entry, state, remote, kind, detail, canOpen) => {
    const rows = buildWorkspaceRows(catalogOf({ w1: entry }), ADA, state === undefined ? {} : { w1: state }, remote, 'this device');
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ key: 'w1', databaseId: 'w1', kind, detail, canOpen, remote: remote[0] ?? null });
  });

  it.each([
    ['goes on', false, 'Not published yet · the publication goes on when the service answers'],
    ['waits for the user (refused, or its record damaged)', true, 'Not published · open it, then Settings, Sync diagnostics'],
  ])('says of a copy made as synced whose publication %s where it stands, never that it is only here', (_case, stopped, detail) => {
    const entry: WorkspaceCatalogEntry = { name: 'Team', vault: { memberAccountId: ADA, syncIntent: 'on' }, initialization: { state: 'pending' } };
    const rows = buildWorkspaceRows(catalogOf({ w1: entry }), ADA, {}, [], 'this device', (id) => stopped && id === 'w1');
    expect(rows).toEqual([expect.objectContaining({ key: 'w1', kind: 'Local', detail, canOpen: true })]);
  });

  it('lists the account workspaces without a copy here as "Remote", leaves out copies being removed, and shows an entry that lost its vault', () => {
    const catalog = catalogOf({
      w1: { name: 'Team', vault: bound('v1'), initialization: READY },
      gone: { name: 'Gone', vault: bound('v3'), deletion: { requestedAt: '2026-01-01T00:00:00Z' } },
      bare: { name: 'No copy' },
    });
    const rows = buildWorkspaceRows(
      catalog,
      ADA,
      { w1: meta(true) },
      [vault('v1'), vault('v2', 'i1', 'Plans', '2026-01-02T00:00:00Z'), vault('v3')],
      'this device',
    );
    expect(rows.map((row) => [row.key, row.databaseId, row.kind, row.detail])).toEqual([
      ['remote:v2', null, 'Remote', 'In your account · not downloaded here'],
      [
        'damaged:bare',
        null,
        'Damaged',
        "This workspace's entry in the list is damaged, so it cannot be opened. The entry and any data on this device are kept; removing it from this list leaves its database on this device.",
      ],
      ['w1', 'w1', 'Synced', 'On this device and in your account'],
      ['remote:v3', null, 'Remote', 'In your account · not downloaded here'],
    ]);
    expect(rows[0]).toMatchObject({ name: 'Plans', canOpen: true, lastUsedAt: '2026-01-02T00:00:00Z' });
  });

  it("leaves out another account's copies when signed in, and every bound copy when signed out", () => {
    const catalog = catalogOf({
      mine: { name: 'Mine', vault: bound('v1') },
      theirs: { name: 'Theirs', vault: bound('v2', 'i1', BO) },
      syncing: { name: 'Publishing', vault: { memberAccountId: ADA, syncIntent: 'on' } },
      local: { name: 'Local', vault: { syncIntent: 'off' } },
    });
    expect(buildWorkspaceRows(catalog, ADA, {}, [], 'this device').map((row) => row.key)).toEqual(['local', 'mine', 'syncing']);
    expect(buildWorkspaceRows(catalog, null, {}, [], 'this device').map((row) => row.key)).toEqual(['local']);
  });
});

describe('buildWorkspaceRows: the entry draft', () => {
  it("leaves out the workspace the account's draft is still making, and lists it once made", () => {
    const making: WorkspaceCatalog = {
      ...catalogOf({
        home: { name: 'Home', vault: { syncIntent: 'off' }, initialization: READY },
        draft: { name: 'Garden', vault: { syncIntent: 'off' }, initialization: { state: 'pending' } },
      }),
      entryDraft: { accountId: null, databaseId: 'draft', mode: 'local' },
    };
    expect(buildWorkspaceRows(making, null, {}, [], 'this device').map((row) => row.key)).toEqual(['home']);
    // Another account's draft is not this screen's.
    expect(buildWorkspaceRows({ ...making, entryDraft: { ...making.entryDraft!, accountId: BO } }, null, {}, [], 'this device')).toHaveLength(2);
    // Opened once, it is made: a card, and no draft any more.
    expect(buildWorkspaceRows({ ...making, active: 'draft' }, null, {}, [], 'this device').map((row) => row.key).sort()).toEqual(['draft', 'home']);
  });
});

describe('buildWorkspaceRows: order', () => {
  it('sorts by last use, newest first and missing last, then by name, then by key, by code units', () => {
    const local = (name: string, lastUsedAt?: string): WorkspaceCatalogEntry => ({ name, vault: {}, ...(lastUsedAt ? { lastUsedAt } : {}) });
    const catalog = catalogOf({
      k4: local('b'),
      k3: local('B'),
      k2: local('a', '2026-03-01T10:00:00Z'),
      k1: local('z', '2026-03-02T10:00:00Z'),
      k6: local('same', '2026-03-01T10:00:00Z'),
      k5: local('same', '2026-03-01T10:00:00Z'),
      k7: local('Ä'),
      k8: local('unreadable', 'last tuesday'),
    });
    const rows = buildWorkspaceRows(catalog, null, {}, [vault('v9', 'i1', 'remote', '2026-03-02T12:00:00+05:00')], 'this device');
    // 12:00+05:00 is 07:00Z: older than k1's 10:00Z, although its text sorts first. "Ä" comes after every ASCII letter.
    expect(rows.map((row) => row.key)).toEqual(['k1', 'remote:v9', 'k2', 'k5', 'k6', 'k3', 'k4', 'k8', 'k7']);
  });
});

describe('buildWorkspaceRows: damaged entries and names alike', () => {
  it('lists a damaged entry, or one that lost its vault, by its id and readable name, never as openable, for any account', () => {
    const catalog: WorkspaceCatalog = {
      ...catalogOf({ w1: { name: 'Home', vault: {} }, lost: { name: 'Lost' }, linked: { localNavigation: { to: 'x' } } }),
      damagedWorkspaces: { bad: { name: 42, lastUsedAt: 'x' }, odd: { name: 'Kept', vault: 'no' } },
    };
    const rows = buildWorkspaceRows(catalog, null, {}, [], 'this device').filter((row) => row.kind === 'Damaged');
    expect(rows.map(({ name, entryId, canOpen, databaseId }) => ({ name, entryId, canOpen, databaseId }))).toEqual([
      { name: 'Kept', entryId: 'odd', canOpen: false, databaseId: null },
      { name: 'Lost', entryId: 'lost', canOpen: false, databaseId: null },
      { name: 'Untitled workspace', entryId: 'bad', canOpen: false, databaseId: null },
    ]);
  });

  it('tells apart the rows of one name by their ids, and only those', () => {
    const catalog = catalogOf({
      'aaaaaaaa-1': { name: 'Plans', vault: {}, lastUsedAt: AT },
      'bbbbbbbb-2': { name: 'Plans', vault: {}, lastUsedAt: AT },
      'cccccccc-3': { name: 'Other', vault: {}, lastUsedAt: AT },
    });
    const rows = buildWorkspaceRows(catalog, null, {}, [], 'this device');
    expect(rows.map((row) => [row.name, row.tellApart])).toEqual([
      ['Other', undefined],
      ['Plans', 'ID aaaaaaaa'],
      ['Plans', 'ID bbbbbbbb'],
    ]);
  });
});
