// Benchmarks only: what delivering the queue costs beside the network and
// the service. Passes of the real runner drain a queue of edits of distinct
// rows on the in-memory database against the service stub; in the same run
// the same requests are posted bare, one after the other, to a twin vault,
// and the stub's own handling time of the runner's requests is read.

import type { MutationRecord } from '../../engine/mutation-record';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { putWrite } from '../../store/backend/workspace-backend';
import { metaWrite } from '../../store/workspace-meta';
import type { ServiceFetch } from '../../sync/api-fetch';
import { SyncRunner } from '../../sync/runner/sync-runner';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../fakes/memory-workspace-database';
import { fakeSessionAccount } from '../unit/session-account-fake';

export interface DeliveryVault {
  origin: string;
  token: string;
  accountId: string;
  vaultId: string;
  incarnation: string;
  /** The vault's sequence, which the copy starts at. */
  seq: number;
  /** The stub's time spent handling runs of this vault so far, in ms. */
  handlingMs: () => number;
}

export interface DeliveryFigure {
  label: string;
  entries: number;
  /** Milliseconds to drain the queue by passes. */
  drain: number;
  /** Milliseconds of the same requests posted bare. */
  bare: number;
  /** Milliseconds the stub spent handling the runner's requests. */
  handling: number;
  /** Milliseconds of the floor: the bare posts, and as many bare reads and commits as the drain made (floorOf). */
  floor?: number;
}

const AT = '2026-03-01T10:00:00.000Z';
const MAX_PASSES = 10_000;

/** Drains `count` queued title edits of rows action-0… through passes, recording every request sent. */
export async function drainQueue(
  vault: DeliveryVault,
  count: number,
): Promise<{ ms: number; requests: string[]; handling: number; commits: number; meta: unknown }> {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend(`bench-delivery-${vault.vaultId}`, new MemoryWorkspaceDatabase()));
  await store.initialize({
    binding: { id: vault.vaultId, incarnation: vault.incarnation, accountId: vault.accountId },
    intent: 'on',
    initialized: true,
  });
  await store.change([], (_read, meta) => {
    meta.cursor = vault.seq;
    return [metaWrite(meta)];
  });
  store.view = { cursor: vault.seq, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
  for (let n = 0; n < count; n++) {
    const id = `action-${String(n).padStart(5, '0')}`;
    const mutation: MutationRecord = {
      id: crypto.randomUUID(),
      action: 'updateAction',
      args: { id, input: { title: `Sent ${n}` } },
      clientMutatedAt: AT,
    };
    await store.write({ actions: [{ type: 'upsert', key: `actions/${id}`, doc: { id, title: `Sent ${n}` } }] }, mutation);
  }
  const requests: string[] = [];
  const fetchWithin = (): ServiceFetch => (path, init) => {
    if (path.endsWith('/run') && typeof init?.body === 'string') requests.push(init.body);
    return fetch(vault.origin + path, init);
  };
  const runner = new SyncRunner({ store, account: fakeSessionAccount(vault.accountId, vault.token), fetchWithin });
  let commits = 0;
  const commit = store.database.commit.bind(store.database);
  store.database.commit = (change) => {
    commits += 1;
    return commit(change);
  };
  const handlingBefore = vault.handlingMs();
  const started = performance.now();
  for (let passes = 0; (await store.readMetadata()).pendingCount > 0; passes++) {
    if (passes >= MAX_PASSES) throw new Error('the queue did not drain');
    const result = await runner.pass();
    if (result.kind === 'failed') throw new Error(`a pass failed: ${result.reason}`);
  }
  const ms = performance.now() - started;
  const meta = (await store.database.read(['meta'])).buckets.meta![0]!.value;
  return { ms, requests, handling: vault.handlingMs() - handlingBefore, commits, meta };
}

/**
 * What any drain of the queue must do beside the posts: as many commits as
 * the drain made (the lease renewals, preparing, marking, the outcomes and
 * the pass's own), each a read of the meta record and a commit of it with
 * one entry's request, made bare on a fresh in-memory database.
 */
export async function commitsBare(commits: number, meta: unknown, requests: readonly string[]): Promise<number> {
  const backend = createMemoryWorkspaceBackend('bench-delivery-floor', new MemoryWorkspaceDatabase());
  const bodies = requests.map((body) => JSON.parse(body) as unknown);
  const started = performance.now();
  for (let n = 0; n < commits; n++) {
    const { counter } = await backend.read(['meta']);
    const writes = [putWrite('meta', 'workspace', meta), putWrite('outbox', `entry-${n % bodies.length}`, { request: bodies[n % bodies.length] })];
    await backend.commit({ expectedCounter: counter, writes });
  }
  return performance.now() - started;
}

/** The requests posted one after the other, each answer read. */
export async function postBare(vault: DeliveryVault, requests: readonly string[]): Promise<number> {
  const headers = { Authorization: `Bearer ${vault.token}`, Accept: 'application/json', 'Content-Type': 'application/json' };
  const url = `${vault.origin}/api/vaults/${encodeURIComponent(vault.vaultId)}/run`;
  const started = performance.now();
  for (const body of requests) {
    const answer = (await (await fetch(url, { method: 'POST', headers, body })).json()) as { success?: unknown };
    if (answer.success !== true) throw new Error('a bare request was refused');
  }
  return performance.now() - started;
}

export const deliveryLine = ({ label, entries, drain, bare, handling, floor }: DeliveryFigure): string =>
  `${label}: drain ${drain.toFixed(1)} ms (${(drain / entries).toFixed(2)} ms an entry), bare posts ${bare.toFixed(1)} ms, ratio ${(drain / bare).toFixed(2)}; ` +
  `stub handling ${handling.toFixed(1)} ms, ratio ${(drain / handling).toFixed(1)}` +
  (floor === undefined ? '' : `; floor: the bare posts and as many bare commits ${floor.toFixed(1)} ms, ratio ${(drain / floor).toFixed(2)}`);
