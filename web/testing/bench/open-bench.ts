// Test builds and benchmarks only: openExistingWorkspaceStorage of a bound
// workspace of many records on the host's database, against one bare read of
// its meta bucket through the bridge, in the same page and run. The opening
// reads the catalog entry and the meta record (once to check it, once in
// initialize) and never the records, so its figure must stay a small
// multiple of the baseline whatever the workspace's size.

import { createDesktopWorkspaceBackend, type DesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import { openExistingWorkspaceStorage } from '../../store/lifecycle/workspace-storage';
import { catalogWorkspaceStorage, updateWorkspaceCatalog } from '../../sync';
import { median } from './bench-figure';
import { commitRecordChunk, SEED_CHUNK } from './hydration-bench';
import { BENCH_BINDING, boundStore } from './write-bench';

/** Operations timed together in one round. */
const BATCH = 20;

export interface OpenRound {
  /** Milliseconds of one openExistingWorkspaceStorage and close (the mean of a batch). */
  open: number;
  /** Milliseconds of one read(['meta']) through the bridge (the mean of a batch). */
  metaRead: number;
}

let bench: { workspaceId: string; records: number; backend: DesktopWorkspaceBackend } | null = null;

function current() {
  if (bench === null) throw new Error('the opening bench has not been prepared');
  return bench;
}

/** A fresh bound copy, complete ("ready") in the catalog; answers how many seeding calls to make. */
export async function prepareOpenBench(workspaceId: string, records: number): Promise<number> {
  const backend = await createDesktopWorkspaceBackend(workspaceId);
  await backend.destroy();
  await boundStore(backend);
  const { id, incarnation, accountId } = BENCH_BINDING;
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: {
      ...catalog.workspaces,
      [workspaceId]: {
        name: 'Bench',
        vault: { remote: { id, incarnation }, memberAccountId: accountId, syncIntent: 'on' },
        initialization: { state: 'ready' },
      },
    },
  }));
  bench = { workspaceId, records, backend };
  return Math.ceil(records / SEED_CHUNK);
}

export async function seedOpenBench(chunk: number): Promise<void> {
  const { backend, records } = current();
  await commitRecordChunk(backend, records, chunk);
}

/**
 * `runs` rounds, each timing BATCH openings and then BATCH bare meta reads
 * (the page's clock ticks in whole milliseconds, too coarse for one), so a
 * drift of the machine hits both.
 */
export async function openBenchRounds(runs: number): Promise<OpenRound[]> {
  const { workspaceId, backend } = current();
  const environment = catalogWorkspaceStorage();
  const rounds: OpenRound[] = [];
  for (let run = 0; run < runs; run++) {
    let start = performance.now();
    for (let n = 0; n < BATCH; n++) {
      const storage = await openExistingWorkspaceStorage(workspaceId, environment);
      await storage.close();
    }
    const open = (performance.now() - start) / BATCH;
    start = performance.now();
    for (let n = 0; n < BATCH; n++) {
      const read = await backend.read(['meta']);
      if (read.buckets.meta?.length !== 1) throw new Error('the workspace lost its meta record during the benchmark');
    }
    const metaRead = (performance.now() - start) / BATCH;
    rounds.push({ open, metaRead });
  }
  return rounds;
}

export async function finishOpenBench(): Promise<void> {
  const { workspaceId, backend } = current();
  bench = null;
  await backend.destroy();
  await updateWorkspaceCatalog((catalog) => {
    const workspaces = { ...catalog.workspaces };
    delete workspaces[workspaceId];
    return { ...catalog, workspaces };
  });
}

export function openBenchLines(records: number, rounds: readonly OpenRound[]): string[] {
  const open = median(rounds.map((round) => round.open));
  const metaRead = median(rounds.map((round) => round.metaRead));
  const ms = (value: number) => `${value.toFixed(2)} ms`;
  return [
    `open_existing_${records}rec  openExistingWorkspaceStorage+close ${ms(open)}  baseline (one read of the meta bucket through the bridge) ${ms(metaRead)}  ratio ${(open / metaRead).toFixed(2)}  (${rounds.length} rounds of ${BATCH}, medians)`,
  ];
}
