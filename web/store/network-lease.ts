// One sync worker at a time talks to the service for a workspace, across all
// windows and background workers: the lease in the meta record says which.
// Every fenced step re-checks the worker's token on its own fresh read, so a
// step that raced with a new generation (sync switched, repair asked, removal
// begun) or with a takeover writes nothing and fails with "stale_worker".

import { randomUuid } from '../lib/random-uuid';
import { WorkspaceError } from '../engine/workspace-error';
import type { StoreCore } from './store-core';
import { metaWrite, type NetworkLease, type SyncIntent, type WorkspaceMeta } from './workspace-meta';

/** How long a lease holds after its acquisition or last renewal. */
export const LEASE_MS = 15_000;
/** The writer cutover id wherever the meta record holds none. */
export const SYNC_CUTOVER_ID = 'flat-sync-2026-10-15';
/** The writer protocol spoken with the service. */
export const WRITER_PROTOCOL = 4;

/** Handed out by acquire and renew, passed to every fenced step. */
export interface FenceToken {
  owner: string;
  token: string;
  /** The generation at acquisition. */
  generation: string;
  /** The time of the acquisition or last renewal. */
  now: number;
}

/** The state a start of syncing changed, put back by cancelBootstrap. */
export interface BootstrapState {
  intent: SyncIntent;
  repairRequested?: boolean;
}

type Store = Pick<StoreCore, 'change' | 'notify'>;

/** Inside a fenced step's change: refuses unless the token still holds the lease of this generation. */
export function assertFence(meta: WorkspaceMeta, token?: FenceToken | null): void {
  if (token == null) return;
  const { lease } = meta;
  const holds =
    lease != null &&
    lease.owner === token.owner &&
    lease.token === token.token &&
    lease.until > token.now &&
    meta.generation === token.generation &&
    meta.intent === 'on';
  if (!holds) throw new WorkspaceError('stale_worker');
}

/**
 * The lease for owner, or null while another owner holds a live one (or sync
 * is off, or there is no vault). The owner's own lease is taken back with its
 * token even after it ran out; another's run-out lease gets a new token, and
 * so does a live one that `abandoned` says no worker will renew.
 */
export async function acquireNetworkLease(
  store: Store,
  owner: string,
  now: number = Date.now(),
  duration: number = LEASE_MS,
  abandoned: (lease: NetworkLease) => boolean = () => false,
): Promise<FenceToken | null> {
  let answer: FenceToken | null = null;
  await store.change(['meta'], (_read, meta) => {
    answer = null;
    const { lease } = meta;
    if (meta.intent !== 'on' || meta.binding == null) return [];
    if (lease != null && lease.until > now && lease.owner !== owner && !abandoned(lease)) return [];
    const token = lease != null && lease.owner === owner ? lease.token : randomUuid();
    meta.lease = { owner, token, until: now + duration };
    answer = { owner, token, generation: meta.generation, now };
    return [metaWrite(meta)];
  });
  return answer;
}

/**
 * Moves the lease's end. The fence is checked against the token's previous
 * time, so a worker whose lease ran out may still renew while nobody took it
 * and generation and intent are unchanged.
 */
export async function renewNetworkLease(store: Store, token: FenceToken, now: number = Date.now(), duration: number = LEASE_MS): Promise<FenceToken> {
  await store.change(['meta'], (_read, meta) => {
    assertFence(meta, token);
    meta.lease = { ...meta.lease!, until: now + duration };
    return [metaWrite(meta)];
  });
  return { ...token, now };
}

/** Gives the lease up if it is still this token's; otherwise writes nothing. */
export async function releaseNetworkLease(store: Store, token: FenceToken): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    const { lease } = meta;
    if (lease == null || lease.token !== token.token || lease.owner !== token.owner) return [];
    meta.lease = null;
    return [metaWrite(meta)];
  });
}

/** Switches sync on or off under a new generation, which cuts off running work. */
export async function setIntent(store: Store, intent: SyncIntent, generation: string = randomUuid()): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    if (intent === 'on' && meta.binding == null) throw new WorkspaceError('publication_required');
    meta.intent = intent;
    meta.generation = generation;
    meta.lease = null;
    return [metaWrite(meta)];
  });
  store.notify();
}

/** Records the writer cutover the service confirmed; written even when unchanged. */
export async function setCutover(store: Store, cutoverId: string | null): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    meta.cutoverId = cutoverId;
    return [metaWrite(meta)];
  });
}

/** Cuts off running network work: a new generation, no lease. */
export async function fenceNetwork(store: Store): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    meta.generation = randomUuid();
    meta.lease = null;
    return [metaWrite(meta)];
  });
  store.notify();
}

/** Asks the sync runner for a fresh snapshot, cutting off what runs now. */
export async function requestSnapshotRepair(store: Store): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    if (meta.binding == null) throw new WorkspaceError('not_remote_bound');
    meta.repairRequested = true;
    meta.generation = randomUuid();
    meta.lease = null;
    return [metaWrite(meta)];
  });
  store.notify();
}

/**
 * Undoes an abandoned start of syncing, but only while the generation is the
 * one that start made: a later switch must not be undone by an old one.
 */
export async function cancelBootstrap(store: Store, generation: string, previous: BootstrapState): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    if (meta.generation !== generation) return [];
    meta.intent = previous.intent;
    meta.repairRequested = previous.repairRequested ?? false;
    meta.generation = randomUuid();
    meta.lease = null;
    return [metaWrite(meta)];
  });
  store.notify();
}
