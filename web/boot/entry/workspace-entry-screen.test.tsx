// The entry screen with testing-library, against the service stub, the real
// catalog and credential store and the memory workspace database.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { credentialStore, loadCredentialStore, VAULT_CATALOG_CHANGED_EVENT } from '../../account';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../../account/credential-keys';
import { setSigningOut } from '../../account/credential-generation';
import {
  CATALOG_KEY,
  catalogCopySettled,
  catalogRestoredUntold,
  readWorkspaceCatalog,
  reconcileCatalogCopy,
  startPublicationResumer,
  updateWorkspaceCatalog,
  type WorkspaceCatalogEntry,
} from '../../sync';
import { resetCatalogCopyForTests } from '../../sync/catalog/catalog-copy';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { profileOf } from '../../testing/unit/device-sessions';
import { heldRequests, holdServiceRequests } from '../../testing/unit/held-fetch';
import { SERVICE_REQUEST_TIMEOUT_MS } from '../../sync';
import { sessionAccountOfThisDevice } from '../session-account';
import { HANDED_OVER_TEXT, NAME_LIMIT_TEXT, NAME_NEEDED, WORKSPACE_NAME_MAX_LENGTH } from './new-workspace-dialog';
import {
  ACCOUNT_UNCHECKED,
  CHOOSER_CLOSED,
  CREATE_ACCOUNT_CHANGED,
  LOOKING_FOR_ACCOUNT,
  SYNC_SIGNED_OUT,
  WorkspaceEntryScreen,
} from './workspace-entry-screen';

const { service, host, sqlite } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../../testing/unit/service-stub');
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  // Made in beforeEach: importing the memory database here would load the real bridge before the mock below.
  return { service: await startServiceStub(), host: new CredentialMember(), sqlite: {} as { database: MemoryWorkspaceDatabase } };
});
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials, sqlite: sqlite.database }) }));

afterAll(() => service.close());

let ada: ReturnType<typeof service.addAccount>;
beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  setSigningOut(false);
  sqlite.database = new MemoryWorkspaceDatabase();
  ada = service.addAccount({ email: 'ada@example.test' });
  host.reset({});
  await loadCredentialStore();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function signIn(): Promise<void> {
  const { token } = service.issueAccessToken(ada.id);
  host.reset({ [AUTH_TOKEN_KEY]: token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(ada)) });
  await loadCredentialStore();
}

async function given(workspaces: Record<string, WorkspaceCatalogEntry>): Promise<void> {
  await updateWorkspaceCatalog((catalog) => ({ ...catalog, workspaces, flatResetNoticeAcknowledged: true }));
}

const gallery = () => document.getElementById('entry-workspace-gallery')!;
const settled = () => waitFor(() => expect(document.getElementById('entry-download-panel')!.textContent).toContain('Download'));

describe('WorkspaceEntryScreen', () => {
  it('signed out with no workspaces: the new-workspace and sign-in cards, no account status', async () => {
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await settled();
    expect(
      within(gallery())
        .getAllByRole('button')
        .map((button) => button.id),
    ).toEqual(['entry-new-workspace', 'entry-sign-in-workspaces']);
    expect(document.getElementById('entry-account-status')).toBeNull();
    expect(screen.getByRole('region', { name: 'Workspace sync update' })).toBeTruthy();
  });

  it('a download list that cannot load says so, and no longer says it is loading', async () => {
    service.route('GET /api/workspace-entry', () => ({ status: 503, body: {} }));
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    const downloads = document.getElementById('entry-downloads')!;
    await waitFor(() => expect(downloads.textContent).toContain('Download options could not be loaded. Use Refresh to retry.'));
    expect(downloads.textContent).not.toContain('Loading download links');
  });

  it('drops an older refresh that answers last', async () => {
    await signIn();
    const answers: (() => void)[] = [];
    let calls = 0;
    service.route('GET /api/vaults', async () => {
      const name = ++calls === 1 ? 'Old answer' : 'New answer';
      if (calls === 1) await new Promise<void>((resolve) => answers.push(resolve));
      return { status: 200, body: { vaults: [{ id: 'v1', ownerId: ada.id, incarnation: 'i1', name }] } };
    });
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await waitFor(() => expect(answers).toHaveLength(1));
    act(() => void window.dispatchEvent(new Event(VAULT_CATALOG_CHANGED_EVENT)));
    await screen.findByText('New answer');
    answers[0]!();
    await waitFor(() => expect(service.requestsTo('GET /api/vaults').every((request) => request.status === 200)).toBe(true));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(screen.queryByText('Old answer')).toBeNull();
    expect(screen.getByText('New answer')).toBeTruthy();
    expect(document.getElementById('entry-account-status')).toBeNull();
  });

  it('keeps what it shows when a refresh cannot read the catalog, and says why', async () => {
    await signIn();
    await given({ w1: { name: 'Home', vault: { syncIntent: 'off' } } });
    service.addVault({ ownerId: ada.id, name: 'Team' });
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await screen.findByText('Team');
    await waitFor(() => expect(document.getElementById('entry-account-status')).toBeNull());

    window.localStorage.setItem(CATALOG_KEY, '{"version":1,');
    act(() => void window.dispatchEvent(new Event(VAULT_CATALOG_CHANGED_EVENT)));

    await waitFor(() => expect(document.getElementById('entry-error')).not.toBeNull());
    expect(screen.getByText('Team')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Open Home' })).toBeTruthy();
    expect(document.getElementById('entry-account-status')).toBeNull();
  });

  it('brings a list lost while it is shown back from the device copy at its next refresh, and says so once', async () => {
    let kept: string | null = null;
    await reconcileCatalogCopy({ read: async () => kept, write: async (document) => void (kept = document) });
    try {
      await given({ w1: { name: 'Home', vault: { syncIntent: 'off' } } });
      await catalogCopySettled();
      render(<WorkspaceEntryScreen onOpened={() => undefined} />);
      await screen.findByRole('button', { name: 'Open Home' });
      expect(screen.queryByRole('region', { name: 'Restored workspace list' })).toBeNull();

      window.localStorage.removeItem(CATALOG_KEY);
      act(() => void window.dispatchEvent(new Event(VAULT_CATALOG_CHANGED_EVENT)));

      await screen.findByRole('region', { name: 'Restored workspace list' });
      expect(screen.getByRole('button', { name: 'Open Home' })).toBeTruthy();
      expect(readWorkspaceCatalog().workspaces.w1?.name).toBe('Home');
      expect(document.getElementById('entry-error')).toBeNull();

      // Lost again while the notice is still up: told by it, and not said again at the next showing.
      window.localStorage.removeItem(CATALOG_KEY);
      act(() => void window.dispatchEvent(new Event(VAULT_CATALOG_CHANGED_EVENT)));
      await waitFor(() => expect(window.localStorage.getItem(CATALOG_KEY)).not.toBeNull());
      await waitFor(() => expect(catalogRestoredUntold()).toBe(false));
      cleanup();
      render(<WorkspaceEntryScreen onOpened={() => undefined} />);
      await screen.findByRole('button', { name: 'Open Home' });
      expect(screen.queryByRole('region', { name: 'Restored workspace list' })).toBeNull();
    } finally {
      resetCatalogCopyForTests();
    }
  });

  it('runs one action for a double click', async () => {
    await given({ w1: { name: 'Home', vault: { syncIntent: 'off' } } });
    const onOpened = vi.fn();
    render(<WorkspaceEntryScreen onOpened={onOpened} />);
    const open = await screen.findByRole('button', { name: 'Open Home' });
    // In one act: the second click meets the button as the first found it, not yet disabled.
    act(() => {
      fireEvent.click(open);
      fireEvent.click(open);
    });
    await waitFor(() => expect(onOpened).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(onOpened).toHaveBeenCalledTimes(1);
    expect(readWorkspaceCatalog().active).toBe('w1');
  });

  it('stops an opening when the screen goes away, with the chooser sentence', async () => {
    await given({ w1: { name: 'Home', vault: { syncIntent: 'off' } } });
    const onOpened = vi.fn();
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const read = sqlite.database.workspaceRead.bind(sqlite.database);
    vi.spyOn(sqlite.database, 'workspaceRead').mockImplementation(async (...args) => {
      await held;
      return read(...args);
    });
    const { unmount } = render(<WorkspaceEntryScreen onOpened={onOpened} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Open Home' }));
    await waitFor(() => expect(sqlite.database.workspaceRead).toHaveBeenCalled());
    unmount();
    release();
    await waitFor(() => expect(window.localStorage.getItem('kest:boot') ?? '').toContain(CHOOSER_CLOSED));
    expect(onOpened).not.toHaveBeenCalled();
    expect(readWorkspaceCatalog().active).toBeNull();
  });

  it('turns "just now" into "1min ago" after 60,000 ms, without any action', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(new Date('2026-09-21T08:05:00Z'));
    await given({ w1: { name: 'Home', vault: {}, lastUsedAt: new Date().toISOString() } });
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await screen.findByText(/- just now$/);
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByText(/- 1min ago$/)).toBeTruthy();
  });

  it('creates nothing for an empty name or one of spaces, and says why, the keyboard back in the name', async () => {
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    fireEvent.click(await screen.findByRole('button', { name: /New workspace/ }));
    const before = window.localStorage.getItem('kest:flat-v1:workspaces');
    const name = screen.getByLabelText('Name');
    for (const typed of ['', '   ']) {
      fireEvent.change(name, { target: { value: typed } });
      screen.getByRole('button', { name: 'Create workspace' }).focus();
      fireEvent.click(screen.getByRole('button', { name: 'Create workspace' }));
      await new Promise((resolve) => setTimeout(resolve, 50));
      expect(window.localStorage.getItem('kest:flat-v1:workspaces')).toBe(before);
      expect(within(screen.getByRole('dialog')).getByRole('alert').textContent).toBe(NAME_NEEDED);
      expect(document.activeElement).toBe(name);
    }
    // Typing a name takes the sentence away.
    fireEvent.change(name, { target: { value: 'Garden' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('stops a name at what is kept and says so; a card shows a long name clamped, whole on hover', async () => {
    const long = 'A long workspace name '.repeat(12).trim();
    await given({ w1: { name: long, vault: { syncIntent: 'off' } } });
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    const heading = (await screen.findByRole('button', { name: `Open ${long}` })).closest('article')!.querySelector('h3')!;
    expect(heading.title).toBe(long);
    expect(heading.classList.contains('entry-card__name--clamped')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: /New workspace/ }));
    const name = screen.getByLabelText('Name') as HTMLInputElement;
    expect(name.maxLength).toBe(WORKSPACE_NAME_MAX_LENGTH);
    expect(screen.queryByText(NAME_LIMIT_TEXT)).toBeNull();
    fireEvent.change(name, { target: { value: long.slice(0, WORKSPACE_NAME_MAX_LENGTH) } });
    expect(screen.getByText(NAME_LIMIT_TEXT)).toBeTruthy();
  });

  // The service takes the requests and never answers them.
  it('leaves "Looking for account workspaces…" and "Loading download links…" on their deadline; Refresh asks again', async () => {
    await signIn();
    await given({ w1: { name: 'Home', vault: { syncIntent: 'off' } } });
    service.addVault({ ownerId: ada.id, name: 'Team' });
    const holding = holdServiceRequests(heldRequests('/api/vaults', '/api/workspace-entry'));
    vi.useFakeTimers();
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(document.getElementById('entry-account-status')!.textContent).toBe(LOOKING_FOR_ACCOUNT);
    expect(document.getElementById('entry-downloads')!.textContent).toContain('Loading download links…');
    await act(() => vi.advanceTimersByTimeAsync(SERVICE_REQUEST_TIMEOUT_MS));
    expect(document.getElementById('entry-account-status')!.textContent).toBe(ACCOUNT_UNCHECKED);
    const downloads = document.getElementById('entry-downloads')!.textContent;
    expect(downloads).toContain('Download options could not be loaded. Use Refresh to retry.');
    expect(downloads).not.toContain('Loading download links');
    expect(holding.held).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Open Home' })).toBeTruthy();
    holding.release();
    vi.useRealTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    await screen.findByText('Team');
    await settled();
    expect(document.getElementById('entry-account-status')).toBeNull();
  });

  it.each([
    [
      'the account changed since the screen read it',
      async () => {
        const { token } = service.issueAccessToken(ada.id);
        await credentialStore().set(AUTH_TOKEN_KEY, token);
        await credentialStore().set(AUTH_PROFILE_KEY, JSON.stringify(profileOf(ada)));
      },
      'local',
      CREATE_ACCOUNT_CHANGED,
    ],
    ['a synced workspace while signed out', async () => undefined, 'sync', SYNC_SIGNED_OUT],
  ])('refuses to create when %s', async (_case, change, mode, sentence) => {
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await settled();
    fireEvent.click(screen.getByRole('button', { name: /New workspace/ }));
    await change();
    fireEvent.click(screen.getByLabelText(mode === 'sync' ? /Synced/ : /Local/));
    fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Team' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create workspace' }));
    expect((await within(screen.getByRole('dialog')).findByRole('alert')).textContent).toBe(sentence);
    expect(Object.keys(readWorkspaceCatalog().workspaces)).toEqual([]);
  });

  it("opens with the account's draft in the new-workspace dialog, and creating opens the draft's workspace instead of another", async () => {
    await updateWorkspaceCatalog((catalog) => ({
      ...catalog,
      workspaces: { draft: { name: 'Plans', vault: { syncIntent: 'off' }, initialization: { state: 'pending' } } },
      entryDraft: { accountId: null, databaseId: 'draft', mode: 'local' },
    }));
    const onOpened = vi.fn();
    render(<WorkspaceEntryScreen onOpened={onOpened} />);
    const dialog = screen.getByRole('dialog');
    expect((within(dialog).getByLabelText('Name') as HTMLInputElement).value).toBe('Plans');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create workspace' }));
    await waitFor(() => expect(onOpened).toHaveBeenCalledTimes(1));
    const catalog = readWorkspaceCatalog();
    expect(Object.keys(catalog.workspaces)).toEqual(['draft']);
    expect(catalog.active).toBe('draft');
    expect(catalog.entryDraft ?? null).toBeNull();
  });

  it(
    'offers only closing once the publication owner has the new workspace: its lost answer makes one vault and one card',
    { timeout: 30_000 },
    async () => {
      await signIn();
      const stopOwner = startPublicationResumer({ account: () => sessionAccountOfThisDevice });
      try {
        service.fault('POST /api/vaults', { drop: 'after', times: 1 });
        const onOpened = vi.fn();
        render(<WorkspaceEntryScreen onOpened={onOpened} />);
        await settled();
        fireEvent.click(screen.getByRole('button', { name: /New workspace/ }));
        fireEvent.click(screen.getByLabelText(/Synced/));
        fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Team' } });
        fireEvent.click(screen.getByRole('button', { name: 'Create workspace' }));
        const dialog = screen.getByRole('dialog');
        expect((await within(dialog).findByRole('alert')).textContent).toMatch(/^This workspace is not published yet/);
        // Nothing is left to create: no Create, and Enter in the name does nothing.
        expect(within(dialog).getByText(HANDED_OVER_TEXT)).toBeTruthy();
        expect(within(dialog).queryByRole('button', { name: 'Create workspace' })).toBeNull();
        fireEvent.submit(within(dialog).getByLabelText('Name').closest('form')!);
        // The owner goes on by itself with the same request: one vault, one workspace.
        await waitFor(() => expect(Object.values(readWorkspaceCatalog().workspaces)[0]?.vault?.remote).toBeDefined(), { timeout: 10_000 });
        await new Promise((resolve) => setTimeout(resolve, 200));
        expect(service.publicationCount()).toBe(1);
        expect(Object.keys(readWorkspaceCatalog().workspaces)).toHaveLength(1);
        fireEvent.click(within(dialog).getByRole('button', { name: 'Close' }));
        expect(screen.queryByRole('dialog')).toBeNull();
        await waitFor(() => expect(within(gallery()).getAllByRole('heading', { name: 'Team' })).toHaveLength(1));
        expect(onOpened).not.toHaveBeenCalled();
      } finally {
        stopOwner();
      }
    },
  );

  it('"Repair download" downloads a fresh copy although one is here, opens it and keeps the old copy', async () => {
    await signIn();
    const team = service.addVault({ ownerId: ada.id, name: 'Team', incarnation: 'reset-since' });
    service.seedVaultRows(team.id, 'actions', [{ id: 'a1', title: 'From the account' }]);
    await given({
      w1: {
        name: 'Team',
        vault: { remote: { id: team.id, incarnation: 'before' }, memberAccountId: ada.id, syncIntent: 'on' },
        initialization: { state: 'ready' },
      },
    });
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', sqlite.database)).initialize({
      binding: { id: team.id, incarnation: 'before', accountId: ada.id },
      initialized: true,
    });
    const onOpened = vi.fn();
    render(<WorkspaceEntryScreen onOpened={onOpened} />);
    const repair = await screen.findByRole('button', { name: 'Recover Team' });
    expect(repair.textContent).toBe('Repair download');
    expect(screen.getByText('Download again to repair this cache')).toBeTruthy();
    fireEvent.click(repair);
    await waitFor(() => expect(onOpened).toHaveBeenCalledTimes(1));
    const catalog = readWorkspaceCatalog();
    expect(catalog.active).not.toBe('w1');
    expect(catalog.workspaces.w1).toBeDefined();
    expect(catalog.workspaces[catalog.active!]).toMatchObject({
      name: 'Team',
      vault: { remote: { id: team.id, incarnation: 'reset-since' }, memberAccountId: ada.id, syncIntent: 'on' },
      initialization: { state: 'ready' },
    });
    const copy = new FlatWorkspaceStore(createMemoryWorkspaceBackend(catalog.active!, sqlite.database));
    expect(await copy.readMetadata()).toMatchObject({ cursor: 1, initialized: true, intent: 'on', lease: null });
    expect((await copy.database.read(['records'])).buckets.records).toEqual([{ key: 'actions/a1', value: { id: 'a1', title: 'From the account' } }]);
  });

  it('moves between the download tabs with Left, Right, Home and End', async () => {
    render(<WorkspaceEntryScreen onOpened={() => undefined} />);
    await settled();
    const tabs = screen.getAllByRole('tab');
    const selected = () => tabs.find((tab) => tab.getAttribute('aria-selected') === 'true')!.id;
    const macos = screen.getByRole('tab', { name: 'macOS' });
    fireEvent.click(macos);
    act(() => macos.focus());
    const steps: [string, string][] = [
      ['ArrowRight', 'entry-tab-windows'],
      ['ArrowRight', 'entry-tab-linux'],
      ['ArrowRight', 'entry-tab-macos'],
      ['ArrowLeft', 'entry-tab-linux'],
      ['Home', 'entry-tab-macos'],
      ['End', 'entry-tab-linux'],
    ];
    for (const [key, expected] of steps) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect(selected()).toBe(expected);
      expect(document.activeElement?.id).toBe(expected);
      expect(tabs.map((tab) => tab.tabIndex)).toEqual(tabs.map((tab) => (tab.id === expected ? 0 : -1)));
    }
    expect(document.getElementById('entry-download-panel')!.textContent).toContain('AppImage');
  });
});
