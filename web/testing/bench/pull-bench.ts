// Benchmarks only: what the sync runner's pull costs beside doing its
// network and storage work bare. A pass of the real runner on the in-memory
// database against the service stub, and in the same run the same answers
// fetched with plain fetch plus one change() writing the same records (for
// a delta), or the same pages fetched bare (for a download).

import { putWrite, type WorkspaceBackend, type WorkspaceWrite } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { metaWrite } from '../../store/workspace-meta';
import type { ServiceFetch } from '../../sync/api-fetch';
import { SyncRunner } from '../../sync/runner/sync-runner';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../fakes/memory-workspace-database';
import { fakeSessionAccount } from '../unit/session-account-fake';
import { median, type BenchFigure } from './bench-figure';

export { figureLine } from './bench-figure';

export interface BenchVault {
  origin: string;
  token: string;
  accountId: string;
  vaultId: string;
  incarnation: string;
}

/** The service fetch of the stub at `origin`, for the interface's code under test. */
export function fetchOn(origin: string): (timeoutMs: number) => ServiceFetch {
  return () => (path, init) => fetch(origin + path, init);
}

// A bound copy of the vault at the given cursor (null: not downloaded yet), with sync on.
async function copyAt(vault: BenchVault, cursor: number | null): Promise<{ store: FlatWorkspaceStore; backend: WorkspaceBackend }> {
  const backend = createMemoryWorkspaceBackend('bench-pull', new MemoryWorkspaceDatabase());
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ binding: { id: vault.vaultId, incarnation: vault.incarnation, accountId: vault.accountId }, intent: 'on' });
  if (cursor !== null) {
    await store.change([], (_read, meta) => {
      meta.cursor = cursor;
      meta.initialized = true;
      return [metaWrite(meta)];
    });
  }
  return { store, backend };
}

function runnerOn(vault: BenchVault, store: FlatWorkspaceStore): SyncRunner {
  return new SyncRunner({ store, account: fakeSessionAccount(vault.accountId, vault.token), fetchWithin: fetchOn(vault.origin) });
}

type VaultAccess = Pick<BenchVault, 'origin' | 'token' | 'vaultId'>;

const headers = (vault: Pick<BenchVault, 'token'>) => ({ Authorization: `Bearer ${vault.token}`, Accept: 'application/json' });
const vaultPath = (vault: VaultAccess, rest: string) => `${vault.origin}/api/vaults/${encodeURIComponent(vault.vaultId)}/${rest}`;

const runnerFigure = (label: string, passes: number[], bares: number[]): BenchFigure => ({
  label,
  figure: { name: 'runner pass', ms: median(passes) },
  baseline: { name: 'bare', ms: median(bares) },
});

/** A pass pulling every event after cursor 0, against the same catchup fetched bare plus one change() of the same records. */
export async function benchDeltaPull(vault: BenchVault, label: string, samples: number): Promise<BenchFigure> {
  const passes: number[] = [];
  const bares: number[] = [];
  for (let round = -1; round < samples; round++) {
    const runner = await copyAt(vault, 0);
    let started = performance.now();
    const result = await runnerOn(vault, runner.store).pass();
    const pass = performance.now() - started;
    if (result.kind !== 'pulled') throw new Error(`the pass ended ${JSON.stringify(result)}`);

    const bare = await copyAt(vault, 0);
    started = performance.now();
    await fetch(vaultPath(vault, 'writer-policy'), { headers: headers(vault) }).then((response) => response.json());
    const answer = (await fetch(vaultPath(vault, `catchup?after=0&incarnation=${encodeURIComponent(vault.incarnation)}`), {
      headers: headers(vault),
    }).then((response) => response.json())) as {
      events: { table_name: string; key: string; payload: unknown }[];
      revisions: { table: string; key: string }[];
    };
    await bare.store.change([], () => [
      ...answer.events.map((event) => putWrite('records', `${event.table_name}/${event.key}`, event.payload)),
      ...answer.revisions.map((revision) => putWrite('revisions', `${revision.table}/${revision.key}`, revision)),
    ]);
    const plain = performance.now() - started;
    // The first round warms both paths up.
    if (round >= 0) {
      passes.push(pass);
      bares.push(plain);
    }
  }
  return runnerFigure(label, passes, bares);
}

/** The vault's snapshot fetched bare: the bootstrap, then every page, each answer parsed. Answers how many pages. */
export async function fetchSnapshotBare(vault: VaultAccess): Promise<number> {
  return (await fetchSnapshotPages(vault)).length;
}

/** The pages of the vault's snapshot, fetched bare. */
export async function fetchSnapshotPages(vault: VaultAccess): Promise<SnapshotPage[]> {
  const descriptor = (await fetch(vaultPath(vault, 'bootstrap'), { method: 'POST', headers: headers(vault) }).then((response) =>
    response.json(),
  )) as {
    token: string;
    pages: number;
  };
  const pages: SnapshotPage[] = [];
  for (let page = 0; page < descriptor.pages; page++) {
    pages.push(
      (await fetch(vaultPath(vault, `bootstrap/${descriptor.token}/${page}`), { headers: headers(vault) }).then((response) =>
        response.json(),
      )) as SnapshotPage,
    );
  }
  return pages;
}

export interface SnapshotPage {
  data: Record<string, Record<string, unknown>[]>;
  revisions: { table: string; key: string }[];
}

/** The puts a snapshot's pages make of its rows and revisions, as an install writes them (keyed by id). */
export function snapshotPuts(pages: readonly SnapshotPage[]): WorkspaceWrite[] {
  const writes: WorkspaceWrite[] = [];
  for (const { data } of pages) {
    for (const [table, rows] of Object.entries(data)) for (const row of rows) writes.push(putWrite('records', `${table}/${String(row.id)}`, row));
  }
  for (const { revisions } of pages) for (const revision of revisions) writes.push(putWrite('revisions', `${revision.table}/${revision.key}`, revision));
  return writes;
}

/** One bare commit of the writes on the backend, at its current counter. */
export async function commitBare(backend: WorkspaceBackend, writes: readonly WorkspaceWrite[]): Promise<void> {
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes });
}

/**
 * A pass downloading the vault into a new copy, against fetching its pages
 * bare; and, as the floor of what any download must do, the same requests
 * and one bare commit of the snapshot's rows and revisions.
 */
export async function benchDownload(vault: BenchVault, label: string, samples: number): Promise<BenchFigure> {
  const passes: number[] = [];
  const bares: number[] = [];
  const floors: number[] = [];
  for (let round = -1; round < samples; round++) {
    const { store } = await copyAt(vault, null);
    let started = performance.now();
    const result = await runnerOn(vault, store).pass();
    const pass = performance.now() - started;
    if (result.kind !== 'pulled') throw new Error(`the pass ended ${JSON.stringify(result)}`);

    started = performance.now();
    await fetchSnapshotBare(vault);
    const plain = performance.now() - started;

    const floorCopy = await copyAt(vault, null);
    started = performance.now();
    await commitBare(floorCopy.backend, snapshotPuts(await fetchSnapshotPages(vault)));
    const floor = performance.now() - started;
    if (round >= 0) {
      passes.push(pass);
      bares.push(plain);
      floors.push(floor);
    }
  }
  return { ...runnerFigure(label, passes, bares), note: floorNote(median(passes), median(floors)) };
}

/** What the figure is beside the floor of the same run. */
export const floorNote = (figure: number, floor: number): string =>
  `floor: the same requests and a bare commit of the same rows ${floor.toFixed(1)} ms, ratio ${(figure / floor).toFixed(2)}`;
