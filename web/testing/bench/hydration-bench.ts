// Test builds and benchmarks only: a full hydration of a large bound
// workspace on the host's database, against JSON.parse of the very answer
// text the hydration's read gets, in the same page and run. The ratio is what
// the transport, the store's projection and the grouping by table cost over
// merely parsing the bytes. Beside it, the parts of its read through the byte
// channel: the host's read to the ticket (the SQLite read and the answer
// written into shared memory) and the redeem of that ticket as a value; and
// the same read on the command scheme alone.

import { pageByteChannel } from '../../bridge/shell/byte-channel';
import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { putWrite, type WorkspaceBackend, type WorkspaceBucket } from '../../store/backend/workspace-backend';
import { median } from './bench-figure';
import { actionRow, boundStore } from './write-bench';

/** Records per seeding commit: few large commits, as a snapshot install makes. */
export const SEED_CHUNK = 5_000;
/** The buckets readHydration reads, in its order, so the answer is the same text. */
const HYDRATION_BUCKETS: readonly WorkspaceBucket[] = ['meta', 'records', 'revisions', 'outbox'];
const DATABASE_PREFIX = 'flat_v1_';

/** Milliseconds of one round. */
export interface HydrationRound {
  hydration: number;
  parse: number;
  /** The raw command on the scheme alone: fetch and .text() of the same answer. */
  transport: number;
  /** The same command asking for a ticket: to the ticket, then its redeem as a value. */
  ticket: number;
  take: number;
}

/** The answer text of desktop_workspace_read, as the command scheme alone hands it over (or its ticket). */
export async function rawRead(workspaceId: string, headers: Record<string, string> = {}): Promise<string> {
  const response = await fetch('ipc://localhost/desktop_workspace_read', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify({ userId: DATABASE_PREFIX + workspaceId, buckets: HYDRATION_BUCKETS, keys: null }),
  });
  const text = await response.text();
  if (response.status !== 200) throw new Error(`desktop_workspace_read failed: ${text}`);
  return text;
}

/** The same read through the byte channel: ms to the ticket and ms of its redeem as a value. */
async function channelRead(workspaceId: string, records: number): Promise<{ ticket: number; take: number }> {
  const channel = pageByteChannel();
  if (channel === null) throw new Error('the byte channel is missing');
  let start = performance.now();
  const ticket = await rawRead(workspaceId, { 'x-halvane-bytes': '1' });
  const toTicket = performance.now() - start;
  start = performance.now();
  const answer = (await channel.takeJson(ticket)) as { buckets: { records: unknown[] } };
  const take = performance.now() - start;
  if (answer.buckets.records.length !== records) throw new Error(`the channel answered ${answer.buckets.records.length} records`);
  return { ticket: toTicket, take };
}

// The bench runs as several page-script calls (each must end within the
// driver's script time-out on a busy machine), so its workspace is kept here.
let bench: { workspaceId: string; records: number; store: FlatWorkspaceStore; text: string | null } | null = null;

function current() {
  if (bench === null) throw new Error('the hydration bench has not been prepared');
  return bench;
}

/** A fresh bound workspace for the bench; answers how many seeding calls (of SEED_CHUNK records) to make. */
export async function prepareHydrationBench(workspaceId: string, records: number): Promise<number> {
  const backend = await createDesktopWorkspaceBackend(workspaceId);
  await backend.destroy();
  bench = { workspaceId, records, store: await boundStore(backend), text: null };
  return Math.ceil(records / SEED_CHUNK);
}

/** Puts the canonical rows of chunk n in one desktop_workspace_commit, as a snapshot install does. */
export async function seedHydrationBench(chunk: number): Promise<void> {
  const { store, records } = current();
  await commitRecordChunk(store.database, records, chunk);
}

/** The canonical rows of chunk n (of SEED_CHUNK) of a workspace of `records`, in one commit. */
export async function commitRecordChunk(backend: WorkspaceBackend, records: number, chunk: number): Promise<void> {
  const writes = [];
  for (let i = chunk * SEED_CHUNK; i < Math.min(records, (chunk + 1) * SEED_CHUNK); i++) {
    const row = actionRow(i);
    writes.push(putWrite('records', `actions/${String(row.id)}`, row));
  }
  const { counter } = await backend.read([]);
  await backend.commit({ expectedCounter: counter, writes });
}

/**
 * One round: readHydration, JSON.parse of the answer text its read gets, and
 * the raw read of that text, one after the other so a drift of the machine
 * hits all three. Answers milliseconds and the answer's UTF-8 size.
 */
export async function hydrationBenchRound(): Promise<HydrationRound & { answerBytes: number }> {
  const state = current();
  const { store, records, workspaceId } = state;
  if (state.text === null) {
    const text = await rawRead(workspaceId);
    const answer = JSON.parse(text) as { buckets: { records: unknown[] } };
    if (answer.buckets.records.length !== records) throw new Error(`the read answered ${answer.buckets.records.length} records`);
    state.text = text;
  }
  const text = state.text;

  let start = performance.now();
  const read = await store.readHydration();
  const hydration = performance.now() - start;
  if (read.rows.actions?.length !== records) throw new Error(`the hydration answered ${read.rows.actions?.length} actions`);

  start = performance.now();
  const parsed = JSON.parse(text) as { buckets: { records: unknown[] } };
  const parse = performance.now() - start;
  if (parsed.buckets.records.length !== records) throw new Error(`the parsed answer holds ${parsed.buckets.records.length} records`);

  start = performance.now();
  const again = await rawRead(workspaceId);
  const transport = performance.now() - start;
  // The same text before and after: readHydration's read got these bytes too.
  if (again !== text) throw new Error('the workspace changed during the benchmark');
  const { ticket, take } = await channelRead(workspaceId, records);

  return { hydration, parse, transport, ticket, take, answerBytes: new TextEncoder().encode(text).length };
}

export async function finishHydrationBench(): Promise<void> {
  const { store } = current();
  bench = null;
  await store.database.destroy();
}

/** One line per case: the figure (medians of the rounds), the baseline and their ratio. */
export function hydrationBenchLines(records: number, answerBytes: number, rounds: readonly HydrationRound[]): string[] {
  const hydration = median(rounds.map((round) => round.hydration));
  const parse = median(rounds.map((round) => round.parse));
  const transport = median(rounds.map((round) => round.transport));
  const ticket = median(rounds.map((round) => round.ticket));
  const take = median(rounds.map((round) => round.take));
  const ms = (value: number) => `${value.toFixed(1)} ms`;
  const baseline = `baseline (JSON.parse of the same answer, ${(answerBytes / (1024 * 1024)).toFixed(1)} MiB) ${ms(parse)}`;
  const tail = `(${rounds.length} runs, medians)`;
  return [
    `hydration_native_${records}rec  readHydration ${ms(hydration)}  ${baseline}  ratio ${(hydration / parse).toFixed(2)}  ${tail}`,
    `hydration_native_${records}rec_host_read  desktop_workspace_read to its ticket (the host's read) ${ms(ticket)}  ${baseline}  ratio ${(ticket / parse).toFixed(2)}  ${tail}`,
    `hydration_native_${records}rec_take  the ticket redeemed as a value ${ms(take)}  ${baseline}  ratio ${(take / parse).toFixed(2)}  ${tail}`,
    `hydration_native_${records}rec_scheme_read  desktop_workspace_read on the command scheme alone, fetch+text ${ms(transport)}  ${baseline}  ratio ${(transport / parse).toFixed(2)}  ${tail}`,
  ];
}
