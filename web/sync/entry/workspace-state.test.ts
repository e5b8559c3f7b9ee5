// Reading a copy's metadata on the memory backend the store's tests use.
import { describe, expect, it } from 'vitest';
import type { WorkspaceBackend } from '../../store/backend/workspace-backend';
import type { CatalogStorageEntry, WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { readWorkspaceState, STATE_READ_FALLBACK } from './workspace-state';

function environment(entry: CatalogStorageEntry | undefined, database: MemoryWorkspaceDatabase, closes: string[], fail?: unknown) {
  const backend = async (id: string): Promise<WorkspaceBackend> => {
    if (fail !== undefined) throw fail;
    const backend = createMemoryWorkspaceBackend(id, database);
    const close = backend.close.bind(backend);
    backend.close = async () => {
      closes.push(id);
      await close();
    };
    return backend;
  };
  return { catalogEntry: () => entry, backend } satisfies WorkspaceStorageEnvironment;
}

const metaRows = async (database: MemoryWorkspaceDatabase) => (await createMemoryWorkspaceBackend('w1', database).read(['meta'])).buckets.meta ?? [];

describe('readWorkspaceState', () => {
  it('answers the stored metadata and closes the storage', async () => {
    const database = new MemoryWorkspaceDatabase();
    await new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database)).initialize({ initialized: true });
    const closes: string[] = [];
    const read = await readWorkspaceState('w1', environment({ vault: {}, initialization: { state: 'ready' } }, database, closes));
    expect(read.state).toMatchObject({ format: 'flat-v1', mode: 'local', initialized: true });
    expect(closes).toEqual(['w1']);
  });

  it.each([
    ['a database written before', 1, 'workspace_cache_missing'],
    // The host made a new file in place of the copy's: nothing was ever written to it.
    ['a database that holds nothing', 0, 'workspace_file_empty'],
  ])('makes no meta record for a ready copy that lost it (%s), answers the reason and closes', async (_case, commits, reason) => {
    const database = new MemoryWorkspaceDatabase();
    for (let n = 0; n < commits; n++) await createMemoryWorkspaceBackend('w1', database).commit({ expectedCounter: n, writes: [] });
    const closes: string[] = [];
    const read = await readWorkspaceState('w1', environment({ vault: {}, initialization: { state: 'ready' } }, database, closes));
    expect(read).toEqual({ state: null, error: reason });
    expect(await metaRows(database)).toEqual([]);
    expect(closes).toEqual(['w1']);
  });

  it.each([
    ['the failure has a message', new Error('disk gone'), 'disk gone'],
    ['the failure has none', new Error(''), STATE_READ_FALLBACK],
    ['the failure is no error', { code: 5 }, STATE_READ_FALLBACK],
  ])('answers the failure when %s', async (_case, failure, error) => {
    const read = await readWorkspaceState('w1', environment({ vault: {} }, new MemoryWorkspaceDatabase(), [], failure));
    expect(read).toEqual({ state: null, error });
  });
});
