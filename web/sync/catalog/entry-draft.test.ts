import { describe, expect, it } from 'vitest';
import { entryDraftFor, withEntryDraft } from './entry-draft';
import type { WorkspaceCatalog } from './workspace-catalog';

const AT = '2026-03-01T10:00:00.000Z';
const base = (extra: Partial<WorkspaceCatalog> = {}): WorkspaceCatalog => ({
  version: 1,
  active: 'home',
  workspaces: { home: { name: 'Home', vault: { syncIntent: 'off' } }, draft: { name: 'Plan', vault: { syncIntent: 'off' } } },
  ...extra,
});
const draft = (fields: Record<string, unknown>) => ({ accountId: 'account-1', databaseId: 'draft', mode: 'local', ...fields });

describe('entryDraftFor', () => {
  it.each<[string, WorkspaceCatalog, unknown]>([
    ['no draft', base(), null],
    ['the account’s draft', base({ entryDraft: draft({}) as never }), { accountId: 'account-1', databaseId: 'draft', mode: 'local' }],
    ['another account’s draft', base({ entryDraft: draft({ accountId: 'account-2' }) as never }), null],
    ['an unknown mode', base({ entryDraft: draft({ mode: 'remote' }) as never }), null],
    ['a draft of a workspace that is gone', base({ entryDraft: draft({ databaseId: 'gone' }) as never }), null],
    ['a draft of a workspace without a local copy', { ...base({ entryDraft: draft({}) as never }), workspaces: { draft: { name: 'Plan' } } }, null],
    [
      'a draft of a workspace being removed',
      { ...base({ entryDraft: draft({}) as never }), workspaces: { draft: { vault: {}, deletion: { requestedAt: AT } } } },
      null,
    ],
    ['a draft of the active workspace (opened already)', base({ active: 'draft', entryDraft: draft({}) as never }), null],
    [
      'a draft of a workspace made complete',
      { ...base({ entryDraft: draft({}) as never }), workspaces: { draft: { vault: {}, initialization: { state: 'ready' } } } },
      null,
    ],
    [
      'a draft of a workspace still being made',
      { ...base({ entryDraft: draft({}) as never }), workspaces: { draft: { vault: {}, initialization: { state: 'pending' } } } },
      { accountId: 'account-1', databaseId: 'draft', mode: 'local' },
    ],
  ])('%s', (_case, catalog, expected) => {
    expect(entryDraftFor(catalog, 'account-1')).toEqual(expected);
  });
});

describe('withEntryDraft', () => {
  const options = { now: AT, operationId: 'op-1' };

  it('keeps the account’s draft of the same mode, with the name typed now', () => {
    const catalog = base({ entryDraft: draft({}) as never });
    expect(withEntryDraft(catalog, 'account-1', 'local', 'new-id', 'Plan', options)).toBe(catalog);
    expect(withEntryDraft(catalog, 'account-1', 'local', 'new-id', 'Launch', options)).toEqual({
      ...catalog,
      workspaces: { ...catalog.workspaces, draft: { name: 'Launch', vault: { syncIntent: 'off' } } },
    });
  });

  const LOCAL = { syncIntent: 'off' };
  const SYNCED = { memberAccountId: 'account-1', syncIntent: 'on' };
  it.each([
    { mode: 'local', accountId: null, vault: LOCAL, over: 'no draft', earlier: undefined },
    { mode: 'sync', accountId: 'account-1', vault: SYNCED, over: 'no draft', earlier: undefined },
    { mode: 'local', accountId: null, vault: LOCAL, over: 'a synced draft', earlier: 'sync' },
    { mode: 'sync', accountId: 'account-1', vault: SYNCED, over: 'a local draft', earlier: 'local' },
  ] as const)('adds a $mode workspace over $over and points the draft at it, keeping the active one', ({ mode, accountId, vault, earlier }) => {
    const catalog = base(earlier === undefined ? {} : { entryDraft: draft({ accountId, mode: earlier }) as never });
    const next = withEntryDraft(catalog, accountId, mode, 'new-id', 'Launch', options);
    // The earlier draft's record goes with it: nothing else leads to it.
    const { draft: _replaced, ...others } = catalog.workspaces;
    expect(next).toEqual({
      ...catalog,
      workspaces: {
        ...(earlier === undefined ? catalog.workspaces : others),
        'new-id': { name: 'Launch', vault, initialization: { state: 'pending', operationId: 'op-1', startedAt: AT }, lastUsedAt: AT },
      },
      entryDraft: { accountId, databaseId: 'new-id', mode },
    });
    expect(catalog.workspaces['new-id']).toBeUndefined();
  });

  it.each([
    ['a synced workspace without an account', null, 'new-id', 'Sign in before creating a synced workspace. Nothing was changed.'],
    ['an id already taken', 'account-1', 'home', 'A workspace with this id exists already. Nothing was changed.'],
  ])('refuses %s', (_case, accountId, id, message) => {
    expect(() => withEntryDraft(base(), accountId, 'sync', id, 'Launch', options)).toThrow(new Error(message));
  });
});
