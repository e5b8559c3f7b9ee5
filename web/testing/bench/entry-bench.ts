// Test builds and benchmarks only: the entry screen's refresh until every
// card of WORKSPACES ready local copies of RECORDS records each has been
// checked (its storage metadata read, its Open button enabled), against the
// same number of bare meta-bucket reads through the bridge at once, in the
// same page and run. The refresh reads each copy's meta record, never its
// records, so the ratio must not grow with the copies' size.

import { createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { WorkspaceEntryScreen } from '../../boot/entry/workspace-entry-screen';
import { createDesktopWorkspaceBackend, type DesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { readWorkspaceState, updateWorkspaceCatalog, type WorkspaceCatalogEntry } from '../../sync';
import { median } from './bench-figure';
import { commitRecordChunk, SEED_CHUNK } from './hydration-bench';

const PREFIX = 'bench-entry-';
const NAME = 'Bench workspace';

export interface EntryRound {
  /** Milliseconds from mounting the screen to every bench card checked. */
  refresh: number;
  /** Milliseconds of as many read(['meta']) through the bridge, all at once. */
  metaReads: number;
  /** Milliseconds of the cards' state reads alone (readWorkspaceState of every bench copy), all at once. */
  stateReads: number;
}

let bench: { ids: string[]; backends: DesktopWorkspaceBackend[]; records: number } | null = null;

function current() {
  if (bench === null) throw new Error('the entry bench has not been prepared');
  return bench;
}

/** Fresh ready local copies in the catalog; answers how many seeding calls each copy needs. */
export async function prepareEntryBench(workspaces: number, records: number): Promise<number> {
  const backends: DesktopWorkspaceBackend[] = [];
  const entries: Record<string, WorkspaceCatalogEntry> = {};
  for (let n = 0; n < workspaces; n++) {
    const id = `${PREFIX}${n}`;
    const backend = await createDesktopWorkspaceBackend(id);
    await backend.destroy();
    await new FlatWorkspaceStore(backend).initialize({ initialized: true });
    backends.push(backend);
    entries[id] = { name: `${NAME} ${n}`, vault: { syncIntent: 'off' }, initialization: { state: 'ready' }, lastUsedAt: new Date().toISOString() };
  }
  await updateWorkspaceCatalog((catalog) => ({ ...catalog, flatResetNoticeAcknowledged: true, workspaces: { ...catalog.workspaces, ...entries } }));
  bench = { ids: Object.keys(entries), backends, records };
  return Math.ceil(records / SEED_CHUNK);
}

export async function seedEntryBench(chunk: number): Promise<void> {
  const { backends, records } = current();
  for (const backend of backends) await commitRecordChunk(backend, records, chunk);
}

// Resolves once the screen shows every bench card with its Open button enabled.
function allChecked(element: HTMLElement, count: number): Promise<void> {
  const done = () => element.querySelectorAll(`button[aria-label^="Open ${NAME}"]:not([disabled])`).length === count;
  return new Promise((resolve) => {
    if (done()) return resolve();
    const observer = new MutationObserver(() => {
      if (!done()) return;
      observer.disconnect();
      resolve();
    });
    observer.observe(element, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

export async function entryBenchRounds(runs: number): Promise<EntryRound[]> {
  const { ids, backends } = current();
  const rounds: EntryRound[] = [];
  for (let run = 0; run < runs; run++) {
    const element = document.createElement('div');
    document.body.append(element);
    const root = createRoot(element);
    let start = performance.now();
    root.render(createElement(WorkspaceEntryScreen, { onOpened: () => undefined }));
    await allChecked(element, backends.length);
    const refresh = performance.now() - start;
    root.unmount();
    element.remove();

    start = performance.now();
    const reads = await Promise.all(backends.map((backend) => backend.read(['meta'])));
    const metaReads = performance.now() - start;
    if (reads.some((read) => read.buckets.meta?.length !== 1)) throw new Error('a bench copy lost its meta record during the benchmark');

    start = performance.now();
    const states = await Promise.all(ids.map((id) => readWorkspaceState(id)));
    const stateReads = performance.now() - start;
    if (states.some((read) => read.state === null)) throw new Error('a bench copy could not be read during the benchmark');
    rounds.push({ refresh, metaReads, stateReads });
  }
  return rounds;
}

export async function finishEntryBench(): Promise<void> {
  const { backends } = current();
  bench = null;
  for (const backend of backends) await backend.destroy();
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: Object.fromEntries(Object.entries(catalog.workspaces).filter(([id]) => !id.startsWith(PREFIX))),
  }));
}

export function entryBenchLines(workspaces: number, records: number, rounds: readonly EntryRound[]): string[] {
  const refresh = median(rounds.map((round) => round.refresh));
  const metaReads = median(rounds.map((round) => round.metaReads));
  const stateReads = median(rounds.map((round) => round.stateReads));
  const ms = (value: number) => `${value.toFixed(2)} ms`;
  return [
    `entry_refresh_${workspaces}x${records}rec  screen mount to every card checked ${ms(refresh)}  baseline (${workspaces} meta-bucket reads through the bridge at once) ${ms(metaReads)}  ratio ${(refresh / metaReads).toFixed(2)}  (${rounds.length} rounds, medians)`,
    `entry_refresh_${workspaces}x${records}rec_state_reads  the cards' state reads alone ${ms(stateReads)}  ratio ${(stateReads / metaReads).toFixed(2)}; the rest of the refresh is the screen's mount and render`,
  ];
}
