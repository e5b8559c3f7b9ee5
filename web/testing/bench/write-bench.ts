// Test builds and benchmarks only: what one local edit costs in a bound
// workspace of many records with a queue of earlier edits, beside a bare
// change() that puts the same row. Runs on any backend, so the in-memory
// database (in Node) and the host's (in the page) are measured by one code path.

import type { MutationRecord } from '../../engine/mutation-record';
import type { WorkspaceRow } from '../../engine/record-key';
import type { ByTable } from '../../engine/row-op';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../fakes/memory-workspace-database';
import type { OutboxEntry } from '../../store/outbox/outbox-entry';
import { deleteWrite, putWrite, type WorkspaceBackend } from '../../store/backend/workspace-backend';
import { metaWrite } from '../../store/workspace-meta';
import { pending } from '../../store/outbox/local-write';

export const BENCH_BINDING = { id: 'vault-bench', incarnation: 'inc-bench', accountId: 'account-bench' };

const EDITED_AT = '2026-03-01T10:00:00.000Z';
/** Records per seeding commit: few large commits, as a snapshot install makes. */
const SEED_CHUNK = 2_500;
/** Unrecorded rounds before each case, so the figures are of warmed code. */
const WARM_UP_ROUNDS = 5;

/** The canonical action row of index i. */
export function actionRow(i: number): WorkspaceRow {
  return {
    id: `action-${String(i).padStart(5, '0')}`,
    title: `Action ${i}`,
    done: i % 3 === 0,
    important: i % 7 === 0,
    weekly: false,
    deadline: null,
    kest_block_id: null,
    category_id: `category-${i % 20}`,
    parent_action_id: null,
    sort_order: i,
    kanban_column_id: null,
    kanban_sort_order: 0,
    notes: `Notes of action ${i}`,
  };
}

/** An edit of an action's title as the engine hands it to write: the rows and the mutation. */
export function titleEdit(operationId: string, row: WorkspaceRow, title: string): { byTable: ByTable; mutation: MutationRecord } {
  const edited = { ...row, title };
  return {
    byTable: { actions: [{ type: 'upsert', key: `actions/${String(row.id)}`, doc: edited }] },
    mutation: {
      id: operationId,
      action: 'updateAction',
      args: { id: row.id, input: { title }, clientMutatedAt: EDITED_AT },
      clientMutatedAt: EDITED_AT,
    },
  };
}

/** A bound workspace whose first snapshot has arrived. */
export async function boundStore(backend: WorkspaceBackend): Promise<FlatWorkspaceStore> {
  const store = new FlatWorkspaceStore(backend);
  await store.initialize({ binding: BENCH_BINDING, initialized: true });
  return store;
}

/** Puts the canonical rows of indices [from, to) in commits of SEED_CHUNK. */
export async function seedRecords(backend: WorkspaceBackend, from: number, to: number): Promise<void> {
  for (let start = from; start < to; start += SEED_CHUNK) {
    const writes = [];
    for (let i = start; i < Math.min(to, start + SEED_CHUNK); i++) {
      const row = actionRow(i);
      writes.push(putWrite('records', `actions/${String(row.id)}`, row));
    }
    const { counter } = await backend.read([]);
    await backend.commit({ expectedCounter: counter, writes });
  }
}

/**
 * Queued entries of title edits of rows 0..count-1, made by the real write
 * path in a scratch workspace that holds the same rows. Each entry is taken
 * out of the scratch queue at once, so no write there pays for the others.
 */
async function queuedEntries(count: number): Promise<OutboxEntry[]> {
  const scratch = createMemoryWorkspaceBackend('bench-queue', new MemoryWorkspaceDatabase());
  const store = await boundStore(scratch);
  await seedRecords(scratch, 0, count);
  const entries: OutboxEntry[] = [];
  for (let i = 0; i < count; i++) {
    const { byTable, mutation } = titleEdit(`queued-${String(i).padStart(5, '0')}`, actionRow(i), `Queued title ${i}`);
    await store.write(byTable, mutation);
    const [entry] = await pending(store);
    if (entry === undefined) throw new Error('the scratch write queued nothing');
    entries.push(entry);
    await store.change([], () => [deleteWrite('outbox', entry.id)]);
  }
  return entries;
}

/** Appends the entries to the queue in few commits, and moves the sequence past them. */
async function enqueue(store: FlatWorkspaceStore, entries: readonly OutboxEntry[]): Promise<void> {
  for (let start = 0; start < entries.length; start += SEED_CHUNK) {
    const chunk = entries.slice(start, start + SEED_CHUNK);
    await store.change([], () => chunk.map((entry) => putWrite('outbox', entry.id, entry)));
  }
  const last = entries.at(-1);
  if (last === undefined) return;
  await store.change(['outbox'], (_read, meta) => {
    meta.sequence = Math.max(meta.sequence, last.seq);
    meta.authoredCounter = Math.max(meta.authoredCounter, last.authored.counter);
    return [metaWrite(meta)];
  });
}

export interface Percentiles {
  p50: number;
  p95: number;
}

export interface WriteBenchCase {
  records: number;
  outbox: number;
  samples: number;
  /** Milliseconds of one write of a title edit. */
  write: Percentiles;
  /** Milliseconds of one change() putting the same row into records. */
  baseline: Percentiles;
  /** The smallest step of the clock, in milliseconds (the page's is coarse). */
  clockStep: number;
}

export interface WriteBenchOptions {
  records: number;
  /** Queue lengths to measure at, ascending. */
  outboxes: readonly number[];
  samples: number;
  /** The clock, in milliseconds. */
  now?: () => number;
}

/** Nearest-rank percentile of ascending times. */
function percentile(sorted: readonly number[], fraction: number): number {
  return sorted[Math.max(0, Math.ceil(fraction * sorted.length) - 1)]!;
}

// The smallest rise of the clock seen over a few rises.
function clockStep(now: () => number): number {
  let step = Infinity;
  let last = now();
  for (let rises = 0; rises < 5;) {
    const at = now();
    if (at === last) continue;
    step = Math.min(step, at - last);
    last = at;
    rises++;
  }
  return step;
}

const percentiles = (times: number[]): Percentiles => {
  const sorted = [...times].sort((a, b) => a - b);
  return { p50: percentile(sorted, 0.5), p95: percentile(sorted, 0.95) };
};

/**
 * Measures write against a bare change() on one workspace of the backend, at
 * each queue length. Each measured write edits a row no queued entry touches
 * and its entry is removed (unmeasured) before the next, so the queue holds
 * exactly the length measured at; write and baseline alternate sample by
 * sample, so a drift of the machine hits both.
 */
export async function benchWrites(backend: WorkspaceBackend, options: WriteBenchOptions): Promise<WriteBenchCase[]> {
  const now = options.now ?? (() => performance.now());
  const longest = Math.max(0, ...options.outboxes);
  if (longest > options.records / 2) throw new Error('the queue would reach the rows the measured writes edit');
  const queued = await queuedEntries(longest);
  const step = clockStep(now);

  const store = await boundStore(backend);
  await seedRecords(backend, 0, options.records);
  const cases: WriteBenchCase[] = [];
  let inQueue = 0;
  let sample = 0;
  for (const outbox of options.outboxes) {
    await enqueue(store, queued.slice(inQueue, outbox));
    inQueue = outbox;
    const writes: number[] = [];
    const baselines: number[] = [];
    for (let round = -WARM_UP_ROUNDS; round < options.samples; round++) {
      const n = sample++;
      // The upper half of the rows, away from the queued edits.
      const row = actionRow(options.records - 1 - (n % Math.floor(options.records / 2)));
      const { byTable, mutation } = titleEdit(`bench-${outbox}-${n}`, row, `Edited title ${n}`);
      const doc = byTable.actions![0]!.doc;

      let start = now();
      await store.write(byTable, mutation);
      const written = now() - start;
      await store.change([], () => [deleteWrite('outbox', mutation.id)]);
      store.visibleIds.delete(mutation.id);

      start = now();
      await store.change([], () => [putWrite('records', `actions/${String(row.id)}`, doc)]);
      const bare = now() - start;

      if (round >= 0) {
        writes.push(written);
        baselines.push(bare);
      }
    }
    const left = (await pending(store)).length;
    if (left !== outbox) throw new Error(`the queue held ${left} entries, not ${outbox}`);
    cases.push({
      records: options.records,
      outbox,
      samples: options.samples,
      write: percentiles(writes),
      baseline: percentiles(baselines),
      clockStep: step,
    });
  }
  return cases;
}

/** One line per case: the figure, the baseline and their ratio. */
export function benchLines(backendName: string, cases: readonly WriteBenchCase[]): string[] {
  const ms = (value: number) => `${value.toFixed(2)} ms`;
  // A baseline below the clock's step reads as 0: no ratio can be had.
  const ratio = (figure: number, baseline: number) => (baseline > 0 ? (figure / baseline).toFixed(2) : 'n/a');
  return cases.flatMap(({ records, outbox, samples, write, baseline, clockStep: step }) =>
    (['p50', 'p95'] as const).map(
      (which) =>
        `write_${backendName}_${records}rec_outbox${outbox}_${which}  ${ms(write[which])}  baseline (change() of the same record) ${ms(baseline[which])}  ratio ${ratio(write[which], baseline[which])}  (${samples} writes, clock step ${step < 0.01 ? '<0.01' : step.toFixed(2)} ms)`,
    ),
  );
}

/**
 * One line per backend and queue length: the p50 and p95 of the largest
 * workspace against those of the smallest, measured in the same run.
 */
export function sizeLines(backendName: string, cases: readonly WriteBenchCase[]): string[] {
  const sizes = [...new Set(cases.map((one) => one.records))].sort((a, b) => a - b);
  if (sizes.length < 2) return [];
  const small = sizes[0]!;
  const large = sizes.at(-1)!;
  const lines: string[] = [];
  for (const outbox of [...new Set(cases.map((one) => one.outbox))]) {
    const baseline = cases.find((one) => one.records === small && one.outbox === outbox);
    const figure = cases.find((one) => one.records === large && one.outbox === outbox);
    if (baseline === undefined || figure === undefined) continue;
    for (const which of ['p50', 'p95'] as const) {
      const ratio = baseline.write[which] > 0 ? (figure.write[which] / baseline.write[which]).toFixed(2) : 'n/a';
      lines.push(
        `write_${backendName}_outbox${outbox}_${which}_by_size  ${large}rec ${figure.write[which].toFixed(2)} ms  baseline (${small}rec) ${baseline.write[which].toFixed(2)} ms  ratio ${ratio}`,
      );
    }
  }
  return lines;
}

/** A backend over a fresh in-memory database, for runs outside the app. */
export const memoryBackend = (workspaceId: string): WorkspaceBackend => createMemoryWorkspaceBackend(workspaceId, new MemoryWorkspaceDatabase());
