// Benchmarks only: what publishing a local workspace costs beside its network
// work, and what moving the edits queued meanwhile onto the published state
// costs beside installing the same snapshot. Driven in Node against the
// service stub and the in-memory database; the catalog lives in a memory
// storage put in place of the page's local storage.

import { putWrite, type WorkspaceBackend } from '../../store/backend/workspace-backend';
import { installSnapshot } from '../../store/canonical/snapshot-install';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import {
  activatePublication,
  beginPublication,
  publication,
  savePublicationOutcome,
  type PublicationRequest,
  type PublicationResult,
} from '../../store/publication/workspace-publication';
import type { WorkspaceBinding } from '../../store/workspace-meta';
import { updateWorkspaceCatalog } from '../../sync/catalog/workspace-catalog';
import { connectWorkspace } from '../../sync/publication/connect-workspace';
import { sendPublication } from '../../sync/publication/publication-request';
import { readSnapshotTransfer } from '../../sync/runner/transfer-reader';
import { VaultClient } from '../../sync/runner/vault-client';
import { MemoryStorage } from '../fakes/journal-environment';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../fakes/memory-workspace-database';
import { fakeSessionAccount } from '../unit/session-account-fake';
import { median, type BenchFigure } from './bench-figure';
import { commitBare, fetchOn, fetchSnapshotBare, fetchSnapshotPages, floorNote, snapshotPuts } from './pull-bench';
import { actionRow, seedRecords, titleEdit } from './write-bench';

export { figureLine } from './bench-figure';

export interface BenchAccount {
  origin: string;
  token: string;
  accountId: string;
}

const VAULT_NAME = 'Bench';

// Node has no local storage, and the catalog is kept only there.
const useMemoryStorage = () => Object.defineProperty(globalThis, 'localStorage', { value: new MemoryStorage(), configurable: true, writable: true });

/** A local copy holding actions 0..rows-1, as a workspace made on this device holds them. */
async function localCopy(workspaceId: string, rows: number): Promise<FlatWorkspaceStore> {
  const backend = createMemoryWorkspaceBackend(workspaceId, new MemoryWorkspaceDatabase());
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ intent: 'on' });
  await seedRecords(backend, 0, rows);
  return store;
}

// The entry screen's draft of a synced workspace: its member, no vault yet.
const draftEntry = (workspaceId: string, accountId: string) =>
  updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: {
      [workspaceId]: { name: VAULT_NAME, vault: { memberAccountId: accountId, syncIntent: 'on' }, initialization: { state: 'pending' } },
    },
  }));

const sendOptions = (account: BenchAccount) => ({ bearer: () => account.token, fetchWithin: fetchOn(account.origin) });

/** The request a local copy of `rows` actions is frozen into, from a scratch copy. */
async function frozenRequest(account: BenchAccount, rows: number): Promise<PublicationRequest> {
  return beginPublication(await localCopy('bench-publication-request', rows), 'bench-publication-request', account.accountId, VAULT_NAME);
}

/** The request posted bare, and the new vault's snapshot fetched bare; answers the snapshot's page count. */
async function publishBare(account: BenchAccount, request: PublicationRequest): Promise<number> {
  const answer = (await fetch(`${account.origin}/api/vaults`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${account.token}`, Accept: 'application/json', 'Content-Type': 'application/json' },
    // A repeat of an operation id answers the stored result and makes nothing.
    body: JSON.stringify({ ...request, operation_id: crypto.randomUUID() }),
  }).then((response) => response.json())) as { success?: unknown; result?: { id: string } };
  if (answer.success !== true || answer.result === undefined) throw new Error(`the bare publication was refused: ${JSON.stringify(answer)}`);
  return fetchSnapshotBare({ origin: account.origin, token: account.token, vaultId: answer.result.id });
}

/**
 * The floor of any publication of the request: posted bare, the new vault's
 * snapshot fetched bare, and bare commits of what must be stored: the job
 * (request and source rows), the job with the service's result, and the
 * snapshot's rows and revisions. Answers the milliseconds.
 */
export async function publishFloor(account: BenchAccount, request: PublicationRequest, backend: WorkspaceBackend): Promise<number> {
  const started = performance.now();
  const answer = (await fetch(`${account.origin}/api/vaults`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${account.token}`, Accept: 'application/json', 'Content-Type': 'application/json' },
    body: JSON.stringify({ ...request, operation_id: crypto.randomUUID() }),
  }).then((response) => response.json())) as { success?: unknown; result?: PublicationResult };
  if (answer.success !== true || answer.result === undefined) throw new Error(`the bare publication was refused: ${JSON.stringify(answer)}`);
  const pages = await fetchSnapshotPages({ origin: account.origin, token: account.token, vaultId: answer.result.id });
  const job = { id: request.operation_id, request, sourceRows: request.snapshot.data, accountId: account.accountId, generation: 'bench' };
  await commitBare(backend, [putWrite('jobs', 'publication', job)]);
  await commitBare(backend, [putWrite('jobs', 'publication', { ...job, result: answer.result })]);
  await commitBare(backend, snapshotPuts(pages));
  return performance.now() - started;
}

/**
 * connectWorkspace of a fresh local copy of `rows` actions, begin to
 * activation (and the catalog entry naming the vault), against posting the
 * same request bare and fetching the new vault's snapshot bare.
 */
export async function benchPublication(account: BenchAccount, rows: number, label: string, samples: number): Promise<BenchFigure> {
  useMemoryStorage();
  const request = await frozenRequest(account, rows);
  const connects: number[] = [];
  const bares: number[] = [];
  const floors: number[] = [];
  let pages = 0;
  for (let round = -1; round < samples; round++) {
    const workspaceId = `bench-publication-${round + 1}`;
    const store = await localCopy(workspaceId, rows);
    await draftEntry(workspaceId, account.accountId);
    let started = performance.now();
    await connectWorkspace({
      store,
      workspaceId,
      name: VAULT_NAME,
      accountId: account.accountId,
      account: fakeSessionAccount(account.accountId, account.token),
      fetchWithin: fetchOn(account.origin),
    });
    const connect = performance.now() - started;
    const meta = await store.readMetadata();
    if (meta.mode !== 'bound') throw new Error(`the copy ended ${meta.mode}, not bound`);

    started = performance.now();
    pages = await publishBare(account, request);
    const bare = performance.now() - started;
    const floor = await publishFloor(account, request, createMemoryWorkspaceBackend(`${workspaceId}-floor`, new MemoryWorkspaceDatabase()));
    // The first round warms both paths up.
    if (round >= 0) {
      connects.push(connect);
      bares.push(bare);
      floors.push(floor);
    }
  }
  return {
    label,
    figure: { name: 'connectWorkspace', ms: median(connects) },
    baseline: { name: `bare post and snapshot fetch (${pages} pages)`, ms: median(bares) },
    note: `${samples} runs, medians; ${floorNote(median(connects), median(floors))}, the job twice and the snapshot`,
  };
}

/** A vault published from `rows` actions: the service's result and its first snapshot as the download assembles it. */
async function publishedVault(
  account: BenchAccount,
  rows: number,
): Promise<{ result: PublicationResult; binding: WorkspaceBinding; snapshot: unknown }> {
  const answer = await sendPublication(await frozenRequest(account, rows), sendOptions(account));
  if (answer.kind !== 'published') throw new Error(`the publication was refused: ${answer.code}`);
  const { result } = answer;
  const binding: WorkspaceBinding = { id: result.id, incarnation: result.incarnation, accountId: account.accountId };
  const scratch = new FlatWorkspaceStore(createMemoryWorkspaceBackend('bench-publication-snapshot', new MemoryWorkspaceDatabase()));
  await scratch.initialize({ binding, intent: 'on' });
  const client = new VaultClient({ vault: binding, ...sendOptions(account) });
  const snapshot = await readSnapshotTransfer({ store: scratch, client, binding, renew: async () => null });
  return { result, binding, snapshot };
}

/** A publishing copy of `rows` actions with the service's result stored and title edits of actions 0..queued-1 queued meanwhile. */
async function publishingCopy(account: BenchAccount, rows: number, queued: number, result: PublicationResult): Promise<FlatWorkspaceStore> {
  const store = await localCopy('bench-publication-activation', rows);
  await beginPublication(store, 'bench-publication-activation', account.accountId, VAULT_NAME);
  for (let n = 0; n < queued; n++) {
    const { byTable, mutation } = titleEdit(crypto.randomUUID(), actionRow(n), `Queued title ${n}`);
    await store.write(byTable, mutation);
  }
  const job = await publication(store);
  if (job === null) throw new Error('the copy holds no publication job');
  await savePublicationOutcome(store, result, job.id);
  return store;
}

/** A bound copy holding the same rows as records, nothing queued, no snapshot installed yet. */
async function boundCopy(binding: WorkspaceBinding, rows: number): Promise<FlatWorkspaceStore> {
  const backend = createMemoryWorkspaceBackend('bench-publication-install', new MemoryWorkspaceDatabase());
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ binding, intent: 'on' });
  await seedRecords(backend, 0, rows);
  return store;
}

/**
 * activatePublication of the vault's snapshot into a publishing copy of
 * `rows` actions with `queued` edits of distinct rows, against
 * installSnapshot of the same snapshot into a bound copy with no queue.
 */
export async function benchActivation(account: BenchAccount, rows: number, queued: number, label: string, samples: number): Promise<BenchFigure> {
  const { result, binding, snapshot } = await publishedVault(account, rows);
  const activations: number[] = [];
  const installs: number[] = [];
  const floors: number[] = [];
  for (let round = -1; round < samples; round++) {
    const publishing = await publishingCopy(account, rows, queued, result);
    // Each call gets its own copy of the snapshot, as each download assembles one.
    let payload = structuredClone(snapshot);
    let started = performance.now();
    await activatePublication(publishing, payload);
    const activation = performance.now() - started;
    const meta = await publishing.readMetadata();
    if (meta.mode !== 'bound' || meta.pendingCount !== queued) {
      throw new Error(`the activated copy is ${meta.mode} with ${meta.pendingCount} queued, not bound with ${queued}`);
    }

    const bound = await boundCopy(binding, rows);
    payload = structuredClone(snapshot);
    started = performance.now();
    await installSnapshot(bound, payload, null);
    const install = performance.now() - started;

    // What activation must do beyond the install: read the job and the queue, and put the queue back rebased.
    const rebased = (await publishing.database.read(['outbox'])).buckets.outbox!;
    const beside = await publishingCopy(account, rows, queued, result);
    started = performance.now();
    await beside.database.read(['jobs', 'outbox']);
    await commitBare(beside.database, rebased.map(({ key, value }) => putWrite('outbox', key, value)));
    const extra = performance.now() - started;
    if (round >= 0) {
      activations.push(activation);
      installs.push(install);
      floors.push(install + extra);
    }
  }
  return {
    label,
    figure: { name: 'activatePublication', ms: median(activations) },
    baseline: { name: 'installSnapshot with no queue', ms: median(installs) },
    note: `${rows.toLocaleString('en-US')} rows, ${samples} runs, medians; floor: the install, a bare read of the job and the queue and a bare commit of the rebased queue ${median(floors).toFixed(1)} ms, ratio ${(median(activations) / median(floors)).toFixed(2)}`,
  };
}
