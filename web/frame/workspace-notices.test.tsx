// The workspace screen's notices over a real engine on the flat-v1 store and
// the in-memory workspace database, with the real credential store over a
// host whose record cannot be read.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../engine/mutation-record';
import type { RowOp } from '../engine/row-op';
import { SyncContext, type SyncContextValue } from '../engine/sync-context';
import { Tables } from '../engine/tables';
import type { WorkspaceEngine } from '../engine/workspace-engine';
import { FlatWorkspaceStore } from '../store/flat-workspace-store';
import { acquireNetworkLease } from '../store/network-lease';
import { createLocalEngine } from '../store/projection/local-engine';
import { isolate } from '../store/rejections/rejected-writes';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import { CREDENTIALS_UNREADABLE_TEXT, credentialLoadProblem, KEYRING_SILENT_TEXT, loadCredentialStore } from '../account';
import { markLostVaultMendTold, VAULT_MENDED_TEXT } from '../sync';
import { mendLostVault } from '../sync/entry/lost-vault';
import { CATALOG_KEY, readWorkspaceCatalog } from '../sync/catalog/workspace-catalog';
import { refusalText, REFUSALS_TOLD_PREFIX, WorkspaceNotices } from './workspace-notices';

// `failLoad`: the host's refusal of the record, as its text.
const host = vi.hoisted(() => ({ failLoad: null as string | null }));
vi.mock('../bridge/desktop-bridge', () => ({
  desktopBridge: async () => ({
    credentials: {
      loadAll: async () => (host.failLoad !== null ? Promise.reject(host.failLoad) : {}),
      set: async () => null,
      remove: async () => null,
    },
  }),
}));

const AT = '2026-03-01T10:00:00.000Z';
const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const op = (letter: string) => `${letter}0000000-0000-4000-8000-000000000000`;
const upsert = (key: string): Record<string, RowOp[]> => ({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc: { id: key.split('/')[1] } }] });
const edit = (id: string, action: string, rowId: string): MutationRecord => ({ id, action, args: { id: rowId, input: {} }, clientMutatedAt: AT });

async function boundWorkspace() {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize({ binding: BINDING, intent: 'on', initialized: true });
  const engine = await createLocalEngine('w1', store, new Tables(), false);
  const token = (await acquireNetworkLease(store, 'runner', Date.now()))!;
  store.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  // Refused by the account, as the runner isolates a write the service rejected.
  const refuse = async (letter: string) => {
    await store.write(upsert(`people/p${letter}`), edit(op(letter), 'createPerson', `p${letter}`));
    await isolate(store, op(letter), 'action_rejected', token);
  };
  return { store, engine, refuse };
}

function show(engine: WorkspaceEngine, onShowDiagnostics = () => {}, signIn = () => {}) {
  const session = { workspaceId: 'w1', name: 'Team', root: engine.root, engine, mode: 'bound', bound: true, signIn } as unknown as SyncContextValue;
  return render(
    <SyncContext.Provider value={session}>
      <WorkspaceNotices onShowDiagnostics={onShowDiagnostics} />
    </SyncContext.Provider>,
  );
}

beforeEach(() => {
  localStorage.clear();
  host.failLoad = null;
});
afterEach(() => cleanup());

describe('refused edits', () => {
  it('are said once each: at once while open, one refused while closed at the next opening, never again after', async () => {
    const { engine, refuse } = await boundWorkspace();
    await refuse('a');
    const diagnostics = vi.fn();
    const first = show(engine, diagnostics);
    expect((await screen.findByRole('alert')).textContent).toBe(refusalText(1));
    // Told once it has shown, so it is not said at the next opening.
    await waitFor(() => expect(JSON.parse(localStorage.getItem(`${REFUSALS_TOLD_PREFIX}w1`)!)).toEqual([op('a')]));

    await act(() => refuse('b'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(refusalText(2)));
    fireEvent.click(screen.getByRole('button', { name: 'Show sync diagnostics' }));
    expect(diagnostics).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
    first.unmount();

    // Closed meanwhile: the next opening says the new one only.
    await refuse('c');
    show(engine);
    expect((await screen.findByRole('alert')).textContent).toBe(refusalText(1));
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('region', { name: 'Refused edits' })).toBeNull();
    cleanup();

    show(engine);
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    expect(screen.queryByRole('region', { name: 'Refused edits' })).toBeNull();
  });
});

describe('an unreadable stored sign-in', () => {
  it('is said once a start on the workspace screen, with the way to sign in', async () => {
    host.failLoad = 'The OS credential record cannot be read';
    await loadCredentialStore();
    const { engine } = await boundWorkspace();
    const signIn = vi.fn();
    show(engine, () => {}, signIn);
    expect(screen.getByRole('region', { name: 'Stored sign-in' }).textContent).toContain(CREDENTIALS_UNREADABLE_TEXT);
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(signIn).toHaveBeenCalledTimes(1);
    cleanup();
    show(engine);
    expect(screen.queryByRole('region', { name: 'Stored sign-in' })).toBeNull();
  });
});

describe('a keyring that did not answer', () => {
  it('is said once a start on the workspace screen, and Try again reads the record once it answers', async () => {
    host.failLoad = 'Secret Service did not answer';
    await loadCredentialStore();
    const { engine } = await boundWorkspace();
    show(engine);
    const notice = screen.getByRole('region', { name: 'Stored sign-in' });
    expect(notice.textContent).toContain(KEYRING_SILENT_TEXT);
    // Still silent: the notice stays.
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Try again' })));
    expect(screen.getByRole('region', { name: 'Stored sign-in' })).toBeTruthy();
    host.failLoad = null;
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Try again' })));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Stored sign-in' })).toBeNull());
    expect(credentialLoadProblem()).toBeNull();
  });

  it('is not said again in the same start', async () => {
    host.failLoad = 'Secret Service did not answer';
    await loadCredentialStore();
    const { engine } = await boundWorkspace();
    show(engine);
    expect(screen.getByRole('region', { name: 'Stored sign-in' })).toBeTruthy();
    cleanup();
    show(engine);
    expect(screen.queryByRole('region', { name: 'Stored sign-in' })).toBeNull();
  });
});

describe('an entry mended from its database', () => {
  it('is said once when the workspace is shown', async () => {
    const database = new MemoryWorkspaceDatabase();
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize({ binding: BINDING, intent: 'on', initialized: true });
    localStorage.setItem(CATALOG_KEY, JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: { name: 'Team' } } }));
    const backend = async (id: string) => Object.assign(createMemoryWorkspaceBackend(id, database), { fileState: async () => 'present' as const });
    expect(await mendLostVault('w1', backend)).toBe(true);
    expect(readWorkspaceCatalog().workspaces.w1?.vault?.remote).toEqual({ id: 'vault-1', incarnation: 'inc-1' });
    const { engine } = await boundWorkspace();
    show(engine);
    expect(screen.getByRole('region', { name: 'Mended workspace entry' }).textContent).toContain(VAULT_MENDED_TEXT);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('region', { name: 'Mended workspace entry' })).toBeNull();
    cleanup();
    show(engine);
    expect(screen.queryByRole('region', { name: 'Mended workspace entry' })).toBeNull();
    markLostVaultMendTold('w1');
  });
});
