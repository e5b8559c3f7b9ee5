// Test builds and benchmarks only (bench/app-root.mjs): the app root's
// workspace screen over a local workspace of many actions. Two figures:
// the load to the screen showing them (the boot trace's
// `workspace:actionsShown`) against the same load of an empty workspace; and
// a title edit made in the screen to the frame that paints its row, against
// `engine.mutate` of the same edit alone, on a bare engine over the same
// workspace in the same page. Beside the load, its steps alone on a bare
// engine in the same page: the engine's start, JSON.parse of the answer its
// read gets, and the list's sort of the rows.

import { openWriteJournal } from '../../engine/write-journal';
import { Tables } from '../../engine/tables';
import { rowEdit } from '../../engine/workspace-engine';
import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { createLocalEngine } from '../../store/projection/local-engine';
import { readBootTraces } from '../../lib/boot-trace';
import { median } from './bench-figure';
import { orderedIds } from '../../frame/action-order';
import { commitRecordChunk, rawRead, SEED_CHUNK } from './hydration-bench';
import { actionRow } from './write-bench';

export { median };

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const SHOWN_STEP = 'workspace:actionsShown';

/** A fresh local workspace of `records` actions (in commits of SEED_CHUNK). */
export async function seedLocalActions(workspaceId: string, records: number): Promise<void> {
  const backend = await createDesktopWorkspaceBackend(workspaceId);
  await backend.destroy();
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ initialized: true });
  for (let chunk = 0; chunk * SEED_CHUNK < records; chunk++) await commitRecordChunk(store.database, records, chunk);
  await store.close();
}

/** The catalog with these local workspaces, the first one active and ready; the page is to be loaded afresh then. */
export function activate(active: string, ids: readonly string[]): void {
  const workspaces = Object.fromEntries(ids.map((id) => [id, { name: id, vault: { syncIntent: 'off' }, initialization: { state: 'ready' } }]));
  localStorage.setItem(CATALOG_KEY, JSON.stringify({ version: 1, active, workspaces }));
}

/** The `ms` of this load's step that the screen shows its actions, with their count; null until then. */
export function shownAt(): { ms: number; count: number } | null {
  const step = readBootTraces().current.find((record) => record.step === SHOWN_STEP);
  return step === undefined ? null : { ms: step.ms, count: Number(step.detail?.count) };
}

const nextFrame = () => new Promise<number>((resolve) => requestAnimationFrame(() => resolve(performance.now())));

/** Scrolls the list to row n (its sort order is n, so it is the nth row) and answers it once it is drawn. */
async function scrolledTo(n: number): Promise<HTMLLIElement | null> {
  const selector = `li[data-action-id="${actionRow(n).id}"]`;
  const scroller = document.querySelector<HTMLElement>('.actions__scroller');
  const first = document.querySelector<HTMLElement>('li[data-action-id]');
  if (scroller === null || first === null) return null;
  scroller.scrollTop = n * first.offsetHeight;
  for (let frame = 0; frame < 60 && document.querySelector(selector) === null; frame++) await nextFrame();
  return document.querySelector<HTMLLIElement>(selector);
}

/** Renames row n in the screen as the user does (type, leave the field); answers ms until the frame that paints it. */
export async function editInScreen(n: number, title: string): Promise<number> {
  const row = await scrolledTo(n);
  const input = row?.querySelector<HTMLInputElement>('.action__title');
  if (row == null || input == null) throw new Error(`row ${n} is not on screen`);
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  input.focus();
  setValue.call(input, title);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const began = performance.now();
  input.blur();
  // The row is rendered anew from its table row once the edit is applied: its label names the new title.
  // Seen the moment the row renders (a timer loop would add its own delays), then the frame that paints it.
  await new Promise<void>((resolve) => {
    const renamed = () => input.getAttribute('aria-label') === `Title of ${title}`;
    if (renamed()) return resolve();
    const watch = new MutationObserver(() => {
      if (!renamed()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(input, { attributes: true });
  });
  return (await nextFrame()) - began;
}

/** ms of engine.mutate of the same renames on a bare engine over the workspace, one after the other. */
export async function mutateAlone(workspaceId: string, edits: readonly { n: number; title: string }[]): Promise<number[]> {
  const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspaceId));
  const engine = await createLocalEngine(workspaceId, store, new Tables(), false, openWriteJournal(workspaceId));
  try {
    await engine.start();
    const times: number[] = [];
    for (const { n, title } of edits) {
      const row = { ...engine.root.table('actions').get(String(actionRow(n).id))!, title };
      const began = performance.now();
      await engine.mutate(rowEdit('actions', row, 'updateAction', { title }));
      times.push(performance.now() - began);
    }
    return times;
  } finally {
    engine.stop();
    await store.close();
  }
}

export interface LoadSteps {
  /** engine.start: the host's read, the projection, the tables filled. */
  start: number;
  /** Of the start: the store's readHydration alone, and its rows put into fresh tables alone. */
  read: number;
  fill: number;
  /** JSON.parse of the same answer text. */
  parse: number;
  /** The list's order of the open actions: the filter and the sort. */
  sort: number;
}

/** The steps of a load of the workspace, each alone on a bare engine in this page, `runs` times. */
export async function loadSteps(workspaceId: string, runs: number): Promise<LoadSteps[]> {
  const text = await rawRead(workspaceId);
  const rounds: LoadSteps[] = [];
  for (let run = 0; run < runs; run++) {
    const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspaceId));
    const engine = await createLocalEngine(workspaceId, store, new Tables(), false, openWriteJournal(workspaceId));
    try {
      let began = performance.now();
      const hydration = await store.readHydration();
      const read = performance.now() - began;
      began = performance.now();
      new Tables().replaceAll(hydration.rows);
      const fill = performance.now() - began;
      began = performance.now();
      await engine.start();
      const start = performance.now() - began;
      const rows = engine.root.table('actions').rows;
      began = performance.now();
      const ids = orderedIds(rows.filter((row) => row.deleted_at == null));
      const sort = performance.now() - began;
      began = performance.now();
      const parsed = JSON.parse(text) as { buckets: { records: unknown[] } };
      const parse = performance.now() - began;
      if (parsed.buckets.records.length !== ids.length) throw new Error(`the answer holds ${parsed.buckets.records.length} records, the list ${ids.length}`);
      rounds.push({ start, read, fill, parse, sort });
    } finally {
      engine.stop();
      await store.close();
    }
  }
  return rounds;
}
