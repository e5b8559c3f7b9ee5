// Entries that lost their vault, on the memory backend with a file look, and
// the real catalog in the page's local storage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceFileState } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { MemoryStorage } from '../../testing/fakes/journal-environment';
import { FakeWebLocks, installWebLocks } from '../../testing/fakes/web-locks';
import { readWorkspaceCatalog, updateWorkspaceCatalog, type WorkspaceCatalogEntry } from '../catalog/workspace-catalog';
import { restoreLostVaults } from './lost-vault';

const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const LOST: WorkspaceCatalogEntry = { name: 'Team', initialization: { state: 'ready' }, lastUsedAt: '2026-03-01T10:00:00.000Z' };

let database: MemoryWorkspaceDatabase;
let files: Record<string, WorkspaceFileState>;
const backend = async (id: string) => Object.assign(createMemoryWorkspaceBackend(id, database), { fileState: async () => files[id] ?? 'present' });

let uninstall: () => void;
beforeEach(() => {
  vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => storage);
  uninstall = installWebLocks(new FakeWebLocks());
  database = new MemoryWorkspaceDatabase();
  files = {};
});
const storage = new MemoryStorage();
afterEach(() => {
  storage.clear();
  uninstall();
  vi.restoreAllMocks();
});

describe('restoreLostVaults', () => {
  it("gives each entry the vault its copy's record says, and leaves the ones it cannot read as they are", async () => {
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('bound', database)).initialize({ binding: BINDING, intent: 'off', initialized: true });
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('local', database)).initialize();
    files.gone = 'missing';
    const catalog = await updateWorkspaceCatalog((current) => ({
      ...current,
      workspaces: { bound: LOST, local: { ...LOST, name: 'Home' }, gone: LOST, unrecorded: LOST, linking: { ...LOST, attach: {} } },
    }));
    expect(await restoreLostVaults(catalog, backend)).toBe(true);
    const { workspaces } = readWorkspaceCatalog();
    expect(workspaces.bound).toEqual({ ...LOST, vault: { remote: { id: 'vault-1', incarnation: 'inc-1' }, memberAccountId: 'account-1', syncIntent: 'off' } });
    expect(workspaces.local).toEqual({ ...LOST, name: 'Home', vault: { syncIntent: 'off' } });
    // No file: nothing read, nothing made. No record: nothing to go by. An attach on the way has its own.
    expect(workspaces.gone).toEqual(LOST);
    expect(workspaces.unrecorded).toEqual(LOST);
    expect(workspaces.linking).toEqual({ ...LOST, attach: {} });
    expect((await createMemoryWorkspaceBackend('unrecorded', database).read(['meta'])).buckets.meta).toEqual([]);
  });
});
