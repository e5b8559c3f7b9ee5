// Test builds and benchmarks only: a full hydration of a large bound
// workspace on the host's database, against JSON.parse of the very answer
// text the hydration's read gets, in the same page and run. The ratio is what
// the transport, the store's projection and the grouping by table cost over
// merely parsing the bytes.

import { createDesktopWorkspaceBackend } from '../store/desktop-workspace-backend';
import { putWrite, type WorkspaceBucket } from '../store/workspace-backend';
import { actionRow, boundStore } from './write-bench';

/** Records per seeding commit: few large commits, as a snapshot install makes. */
const SEED_CHUNK = 5_000;
/** Unrecorded rounds first, so the figures are of warmed code. */
const WARM_UP_ROUNDS = 2;
/** The buckets readHydration reads, in its order, so the answer is the same text. */
const HYDRATION_BUCKETS: readonly WorkspaceBucket[] = ['meta', 'records', 'revisions', 'outbox'];
const DATABASE_PREFIX = 'flat_v1_';

export interface HydrationBenchOptions {
  workspaceId: string;
  records: number;
  runs: number;
}

export interface HydrationBenchResult {
  records: number;
  runs: number;
  /** UTF-8 bytes of the read's answer. */
  answerBytes: number;
  /** Medians, in milliseconds. */
  hydration: number;
  parse: number;
  /** The raw command: fetch and .text() of the same answer. */
  transport: number;
}

const median = (times: number[]): number => {
  const sorted = [...times].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
};

/** The answer text of desktop_workspace_read, as the transport hands it over. */
async function rawRead(workspaceId: string): Promise<string> {
  const response = await fetch('ipc://localhost/desktop_workspace_read', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ userId: DATABASE_PREFIX + workspaceId, buckets: HYDRATION_BUCKETS, keys: null }),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`desktop_workspace_read failed: ${text}`);
  return text;
}

/**
 * Seeds the records in a fresh bound workspace through desktop_workspace_commit,
 * then times readHydration, JSON.parse of the answer text and the raw read,
 * alternating run by run so a drift of the machine hits all three.
 */
export async function benchHydration({ workspaceId, records, runs }: HydrationBenchOptions): Promise<HydrationBenchResult> {
  const backend = await createDesktopWorkspaceBackend(workspaceId);
  await backend.destroy();
  const store = await boundStore(backend);
  for (let start = 0; start < records; start += SEED_CHUNK) {
    const writes = [];
    for (let i = start; i < Math.min(records, start + SEED_CHUNK); i++) {
      const row = actionRow(i);
      writes.push(putWrite('records', `actions/${String(row.id)}`, row));
    }
    const { counter } = await backend.read([]);
    await backend.commit({ expectedCounter: counter, writes });
  }

  const text = await rawRead(workspaceId);
  const answer = JSON.parse(text) as { counter: number; buckets: { records: unknown[] } };
  if (answer.buckets.records.length !== records) throw new Error(`the read answered ${answer.buckets.records.length} records`);

  const hydrations: number[] = [];
  const parses: number[] = [];
  const transports: number[] = [];
  for (let round = -WARM_UP_ROUNDS; round < runs; round++) {
    let start = performance.now();
    const read = await store.readHydration();
    const hydration = performance.now() - start;
    if (read.rows.actions?.length !== records) throw new Error(`the hydration answered ${read.rows.actions?.length} actions`);

    start = performance.now();
    const parsed = JSON.parse(text) as { counter: number };
    const parse = performance.now() - start;
    if (parsed.counter !== answer.counter) throw new Error('the answer text changed');

    start = performance.now();
    const again = await rawRead(workspaceId);
    const transport = performance.now() - start;
    if (again.length !== text.length) throw new Error('the workspace changed during the benchmark');

    if (round >= 0) {
      hydrations.push(hydration);
      parses.push(parse);
      transports.push(transport);
    }
  }
  await backend.destroy();
  return {
    records,
    runs,
    answerBytes: new TextEncoder().encode(text).length,
    hydration: median(hydrations),
    parse: median(parses),
    transport: median(transports),
  };
}

/** One line per case: the figure, the baseline and their ratio. */
export function hydrationBenchLines(result: HydrationBenchResult): string[] {
  const { records, runs, answerBytes, hydration, parse, transport } = result;
  const ms = (value: number) => `${value.toFixed(1)} ms`;
  const baseline = `baseline (JSON.parse of the same answer, ${(answerBytes / (1024 * 1024)).toFixed(1)} MiB) ${ms(parse)}`;
  const tail = `(${runs} runs, medians)`;
  return [
    `hydration_native_${records}rec  readHydration ${ms(hydration)}  ${baseline}  ratio ${(hydration / parse).toFixed(2)}  ${tail}`,
    `hydration_native_${records}rec_read  desktop_workspace_read fetch+text ${ms(transport)}  ${baseline}  ratio ${(transport / parse).toFixed(2)}  ${tail}`,
  ];
}
