// Test builds and benchmarks only (bench/sync-app.mjs): the download and the
// publication of a workspace in the real app, on the host's workspace
// database, against the service stub of the test build's origin. Each
// against its floor in the same page: the same requests made bare and a
// desktop_workspace_commit of the same rows made bare.

import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import type { WorkspaceBackend } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { SERVICE_ORIGIN } from '../../build-settings';
import { updateWorkspaceCatalog } from '../../sync/catalog/workspace-catalog';
import { connectWorkspace } from '../../sync/publication/connect-workspace';
import { SyncRunner } from '../../sync/runner/sync-runner';
import { fakeSessionAccount } from '../unit/session-account-fake';
import { commitBare, fetchSnapshotPages, snapshotPuts } from './pull-bench';
import { beginPublication } from '../../store/publication/workspace-publication';
import { publishFloor } from './publication-bench';
import { seedRecords } from './write-bench';

export { median } from './bench-figure';

export interface AppVault {
  token: string;
  accountId: string;
  vaultId: string;
  incarnation: string;
}

export interface AppRound {
  /** Milliseconds of the flow in the app. */
  flow: number;
  /** Milliseconds of the same requests and the bare commit of the same rows. */
  floor: number;
}

const PREFIX = 'bench-sync-';

// A fresh database under the id; the previous round's goes first.
async function freshBackend(id: string): Promise<WorkspaceBackend> {
  const backend = await createDesktopWorkspaceBackend(`${PREFIX}${id}`);
  await backend.destroy();
  return backend;
}

/** A pass of the real runner downloading the vault into a new copy; then its floor. */
export async function downloadRound(vault: AppVault, round: number): Promise<AppRound> {
  const binding = { id: vault.vaultId, incarnation: vault.incarnation, accountId: vault.accountId };
  const store = new FlatWorkspaceStore(await freshBackend(`download-${round}`));
  await store.initialize({ binding, intent: 'on' });
  const runner = new SyncRunner({ store, account: fakeSessionAccount(vault.accountId, vault.token) });
  let started = performance.now();
  const result = await runner.pass();
  const flow = performance.now() - started;
  if (result.kind !== 'pulled') throw new Error(`the pass ended ${JSON.stringify(result)}`);
  await store.database.destroy();

  const bare = await freshBackend(`download-floor-${round}`);
  started = performance.now();
  await commitBare(bare, snapshotPuts(await fetchSnapshotPages({ origin: SERVICE_ORIGIN, token: vault.token, vaultId: vault.vaultId })));
  const floor = performance.now() - started;
  await bare.destroy();
  return { flow, floor };
}

/** connectWorkspace of a local copy of `rows` actions, begin to activation; then its floor. */
export async function publicationRound(account: Pick<AppVault, 'token' | 'accountId'>, rows: number, round: number): Promise<AppRound> {
  const workspaceId = `${PREFIX}publication-${round}`;
  const backend = await freshBackend(`publication-${round}`);
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ intent: 'on' });
  await seedRecords(backend, 0, rows);
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: {
      ...catalog.workspaces,
      [workspaceId]: { name: 'Bench', vault: { memberAccountId: account.accountId, syncIntent: 'on' }, initialization: { state: 'pending' } },
    },
  }));
  let started = performance.now();
  await connectWorkspace({
    store,
    workspaceId,
    name: 'Bench',
    accountId: account.accountId,
    account: fakeSessionAccount(account.accountId, account.token),
  });
  const flow = performance.now() - started;
  if ((await store.readMetadata()).mode !== 'bound') throw new Error('the copy was not bound');
  await backend.destroy();

  // The same request, frozen from a copy of the same rows.
  const scratch = new FlatWorkspaceStore(await freshBackend(`publication-request-${round}`));
  await scratch.initialize({ intent: 'on' });
  await seedRecords(scratch.database, 0, rows);
  const request = await beginPublication(scratch, workspaceId, account.accountId, 'Bench');
  await scratch.database.destroy();
  const bare = await freshBackend(`publication-floor-${round}`);
  started = performance.now();
  await publishFloor({ origin: SERVICE_ORIGIN, ...account }, request, bare);
  const floor = performance.now() - started;
  await bare.destroy();
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: Object.fromEntries(Object.entries(catalog.workspaces).filter(([id]) => id !== workspaceId)),
  }));
  return { flow, floor };
}
