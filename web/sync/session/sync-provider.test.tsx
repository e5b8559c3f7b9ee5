// The workspace session over the real catalog and store on the in-memory
// host database: what it opens, the read-only rule, the switch, and what it
// leaves when it cannot open.
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { observer } from 'mobx-react-lite';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useSync } from '../../engine/sync-context';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { CATALOG_KEY, readWorkspaceCatalog, type WorkspaceCatalogEntry } from '../catalog/workspace-catalog';
import { isSwitchingWorkspace, openWorkspace } from '../switching/workspace-switcher';
import { installSessionAccount, type SessionAccount } from './session-account';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { metaWrite } from '../../store/workspace-meta';
import { noteFinishedAttach } from './finished-attach';
import { lostVaultMendUntold } from '../entry/lost-vault';
import { syncSessionsByEngine } from './sync-sessions';
import { OPEN_ENTRY_EVENT, SWITCH_CUT_SHORT, SyncProvider, workspaceReadOnly } from './sync-provider';
import { isHeldCopy } from '../workers/held-copies';

let database: MemoryWorkspaceDatabase;
let signedIn: string | null;
let openEntry: number;
const onOpenEntry = () => (openEntry += 1);
const account: SessionAccount = {
  ...fakeSessionAccount(null),
  signedInAccountId: () => signedIn,
};
const environment = () => ({
  catalogEntry: (id: string) => readWorkspaceCatalog().workspaces[id],
  backend: async (id: string) => createMemoryWorkspaceBackend(id, database),
});

beforeEach(() => {
  localStorage.clear();
  database = new MemoryWorkspaceDatabase();
  signedIn = null;
  openEntry = 0;
  installSessionAccount(account);
  window.addEventListener(OPEN_ENTRY_EVENT, onOpenEntry);
});
afterEach(() => {
  cleanup();
  window.removeEventListener(OPEN_ENTRY_EVENT, onOpenEntry);
});

const local = (name: string, state = 'pending'): WorkspaceCatalogEntry => ({ name, vault: { syncIntent: 'off' }, initialization: { state } });
const catalog = (active: string | null, workspaces: Record<string, WorkspaceCatalogEntry>) =>
  localStorage.setItem(CATALOG_KEY, JSON.stringify({ version: 1, active, workspaces }));

const Shown = observer(function Shown() {
  const { workspaceId, name, engine } = useSync();
  return <p data-testid="open">{`${workspaceId} ${name} ${engine.readOnly ? 'read-only' : 'writable'} ${engine.hydrated ? 'hydrated' : ''}`}</p>;
});
const show = () => render(<SyncProvider environment={environment()}>{<Shown />}</SyncProvider>);

describe('workspaceReadOnly', () => {
  const bound = (member: string): WorkspaceCatalogEntry => ({ vault: { remote: { id: 'v', incarnation: 'i' }, memberAccountId: member } });
  it.each<[string, WorkspaceCatalogEntry, string | null, boolean]>([
    ['a local workspace, nobody signed in', local('Home'), null, false],
    ['a local workspace, signed in', local('Home'), 'ada', false],
    ['bound to the signed-in account', bound('ada'), 'ada', false],
    ['bound to another account', bound('bo'), 'ada', true],
    ['bound, nobody signed in', bound('ada'), null, true],
  ])('%s → %s', (_case, entry, accountId, readOnly) => {
    expect(workspaceReadOnly(entry, accountId)).toBe(readOnly);
  });
});

describe('SyncProvider', () => {
  it('holds the copy it shows from before it opens until it has closed it, and only that one', async () => {
    catalog('w1', { w1: local('Home'), w2: local('Garden') });
    const { unmount } = show();
    expect(isHeldCopy('w1')).toBe(true);
    await screen.findByTestId('open');
    await openWorkspace('w2');
    await waitFor(() => expect(screen.getByTestId('open').textContent).toContain('w2'));
    await waitFor(() => expect(isHeldCopy('w1')).toBe(false));
    expect(isHeldCopy('w2')).toBe(true);
    // The entry screen in its place: the catalog still names w2 as active, but nothing holds it.
    unmount();
    await waitFor(() => expect(isHeldCopy('w2')).toBe(false));
    expect(readWorkspaceCatalog().active).toBe('w2');
  });

  it('opens the active local workspace writable, marks it ready, and switches to another', async () => {
    catalog('w1', { w1: local('Home'), w2: local('Garden') });
    show();
    expect(screen.getByRole('status').textContent).toBe('Opening your workspace…');
    expect((await screen.findByTestId('open')).textContent).toBe('w1 Home writable hydrated');
    expect(readWorkspaceCatalog().workspaces.w1?.initialization?.state).toBe('ready');

    // Outside act: the switch waits for the opening it asked for, which act would hold back.
    await openWorkspace('w2');
    await waitFor(() => expect(screen.getByTestId('open').textContent).toBe('w2 Garden writable hydrated'));
    expect(readWorkspaceCatalog().active).toBe('w2');
    expect(openEntry).toBe(0);
  });

  it('records the signed-in account’s entry choice with a switch', async () => {
    signedIn = 'ada';
    catalog('w1', { w1: local('Home'), w2: local('Garden') });
    show();
    await screen.findByTestId('open');
    await openWorkspace('w2');
    expect(readWorkspaceCatalog().entryChoices).toEqual({ ada: 'w2' });
  });

  it('asks for the entry screen without an active workspace', async () => {
    catalog(null, { w1: local('Home') });
    show();
    await act(async () => {});
    expect(openEntry).toBe(1);
  });

  it('shows why it cannot open, and offers the entry screen and, asked twice, the removal of the local copy', async () => {
    // Ready once, but its records are gone: a local copy has nothing to download again.
    catalog('w1', { w1: local('Home', 'ready') });
    await createMemoryWorkspaceBackend('w1', database).commit({ expectedCounter: 0, writes: [] });
    show();
    expect((await screen.findByRole('alert')).textContent).toBe(
      'This workspace’s data on this device has lost its records and cannot be opened. Its file has been kept as it is; you can remove it from this device.',
    );
    await act(async () => screen.getByRole('button', { name: 'Remove from this device' }).click());
    expect(screen.getByText('Remove this workspace’s data from this device? This cannot be undone.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Yes, remove it' })).toBeTruthy();
    await act(async () => screen.getByRole('button', { name: 'Choose a workspace' }).click());
    expect(openEntry).toBe(1);
  });

  it('opens an active entry that lost its vault as its database says, and keeps the mending to be told', async () => {
    catalog('w1', { w1: { name: 'Home', initialization: { state: 'ready' } } });
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize();
    const withFiles = {
      ...environment(),
      backend: async (id: string) => Object.assign(createMemoryWorkspaceBackend(id, database), { fileState: async () => 'present' as const }),
    };
    render(<SyncProvider environment={withFiles}>{<Shown />}</SyncProvider>);
    expect((await screen.findByTestId('open')).textContent).toBe('w1 Home writable hydrated');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(readWorkspaceCatalog().workspaces.w1?.vault).toEqual({ syncIntent: 'off' });
    expect(lostVaultMendUntold('w1')).toBe(true);
  });

  it('gives a bound copy its sync session and mode, and reports a finished attach once', async () => {
    signedIn = 'ada';
    const stopAwaitingAttach = vi.fn(async () => {});
    installSessionAccount({ ...account, stopAwaitingAttach });
    const remote = { id: 'v1', incarnation: 'i1' };
    catalog('w1', {
      w1: { name: 'Team', vault: { remote, memberAccountId: 'ada', syncIntent: 'on' }, initialization: { state: 'ready' } },
      w2: local('Home'),
    });
    const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
    await store.initialize({ binding: { ...remote, accountId: 'ada' }, intent: 'on', initialized: true });
    await store.change([], (_read, meta) => {
      meta.cursor = 0;
      return [metaWrite(meta)];
    });
    noteFinishedAttach('w1');
    const seen: { mode: string; session: boolean }[] = [];
    const Mode = () => {
      const { engine, mode } = useSync();
      seen.push({ mode, session: syncSessionsByEngine.has(engine) });
      return null;
    };
    render(<SyncProvider environment={environment()}>{<Mode />}</SyncProvider>);
    await waitFor(() => expect(seen.at(-1)).toEqual({ mode: 'bound', session: true }));
    expect(stopAwaitingAttach).toHaveBeenCalledTimes(1);
    expect(stopAwaitingAttach).toHaveBeenCalledWith('ada');

    await openWorkspace('w2');
    await waitFor(() => expect(seen.at(-1)).toEqual({ mode: 'local', session: false }));
    await openWorkspace('w1');
    await waitFor(() => expect(seen.at(-1)).toEqual({ mode: 'bound', session: true }));
    expect(stopAwaitingAttach).toHaveBeenCalledTimes(1);
  });

  it('refuses a switch to a workspace the catalog does not have, and stays', async () => {
    catalog('w1', { w1: local('Home') });
    show();
    await screen.findByTestId('open');
    await expect(openWorkspace('nowhere')).rejects.toThrow(
      'This workspace is no longer on this device. Nothing was changed; choose another workspace.',
    );
    expect(screen.getByTestId('open').textContent).toBe('w1 Home writable hydrated');
  });

  // The gate shows the entry screen (a sign-out, an account change) while the
  // opening asked for has not answered: the switch ends, and the next one runs.
  it('ends a switch whose provider goes before the opening answered', async () => {
    catalog('w1', { w1: local('Home'), w2: local('Garden') });
    let releaseGarden: () => void = () => {};
    const gardenHeld = new Promise<void>((resolve) => (releaseGarden = resolve));
    const held = {
      ...environment(),
      backend: async (id: string) => {
        if (id === 'w2') await gardenHeld;
        return createMemoryWorkspaceBackend(id, database);
      },
    };
    const shown = render(<SyncProvider environment={held}>{<Shown />}</SyncProvider>);
    await screen.findByTestId('open');

    const switching = openWorkspace('w2');
    const outcome = switching.then(
      () => 'opened',
      (error: Error) => error.message,
    );
    await waitFor(() => expect(readWorkspaceCatalog().active).toBe('w2'));
    expect(isSwitchingWorkspace()).toBe(true);
    shown.unmount();
    expect(await outcome).toBe(SWITCH_CUT_SHORT);
    expect(isSwitchingWorkspace()).toBe(false);
    releaseGarden();

    // After the next sign-in the session opens the workspace chosen, and switches again.
    render(<SyncProvider environment={environment()}>{<Shown />}</SyncProvider>);
    await waitFor(() => expect(screen.getByTestId('open').textContent).toBe('w2 Garden writable hydrated'));
    await openWorkspace('w1');
    await waitFor(() => expect(screen.getByTestId('open').textContent).toBe('w1 Home writable hydrated'));
  });

  it('ends a switch whose provider went while the catalog was written', async () => {
    catalog('w1', { w1: local('Home'), w2: local('Garden') });
    const shown = show();
    await screen.findByTestId('open');
    const switching = openWorkspace('w2');
    // Gone before the switch's own catalog write answers.
    shown.unmount();
    await expect(switching).rejects.toThrow(SWITCH_CUT_SHORT);
    expect(isSwitchingWorkspace()).toBe(false);
  });
});
