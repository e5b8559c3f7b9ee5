// The store's side of the sync runner's paged transfers: their checkpoints
// and pages live as JSON texts in the staging bucket, fenced like every other
// network step, and a finished snapshot transfer's pages are removed.

import { isObject } from '../../lib/is-object';
import { deleteWrite, putWrite, type WorkspaceWrite } from '../backend/workspace-backend';
import { assertFence, type FenceToken } from '../network-lease';
import type { StoreCore } from '../store-core';
import type { WorkspaceBinding } from '../workspace-meta';

/** The snapshot descriptor's protocol. */
export const SNAPSHOT_TRANSFER_PROTOCOL = 3;
const MAX_PAGES = 1_000_000;
const TOKEN = /^[A-Za-z0-9_-]+$/;

type Store = Pick<StoreCore, 'change' | 'indexedAt' | 'database'>;

/** Where a binding's transfers keep their staging values. */
export const transferPrefix = (binding: WorkspaceBinding): string => `flat-v1:${binding.accountId}:${binding.id}:${binding.incarnation}`;
export const snapshotCheckpointKey = (binding: WorkspaceBinding): string => `${transferPrefix(binding)}:checkpoint:snapshot`;
export const snapshotPageKey = (binding: WorkspaceBinding, token: string, page: number): string => `${transferPrefix(binding)}:${token}:${page}`;

export interface SnapshotDescriptor {
  protocol: number;
  kind: 'snapshot';
  token: string;
  pages: number;
  cursor: { id: string; incarnation: string; [field: string]: unknown };
}

/** The descriptor of a stored snapshot checkpoint text, when it is one for this binding. */
export function snapshotDescriptorOf(text: unknown, binding: WorkspaceBinding): SnapshotDescriptor | null {
  if (typeof text !== 'string') return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || !isObject(value.descriptor)) return null;
  const { protocol, kind, token, pages, cursor } = value.descriptor;
  if (protocol !== SNAPSHOT_TRANSFER_PROTOCOL || kind !== 'snapshot' || typeof token !== 'string' || !TOKEN.test(token)) return null;
  if (!(Number.isSafeInteger(pages) && (pages as number) >= 0 && (pages as number) <= MAX_PAGES)) return null;
  if (!isObject(cursor) || cursor.id !== binding.id || cursor.incarnation !== binding.incarnation) return null;
  return value.descriptor as unknown as SnapshotDescriptor;
}

/** The staging value under the key, or null. */
export async function readTransfer(store: Pick<StoreCore, 'database'>, key: string): Promise<string | null> {
  const read = await store.database.readKeys('staging', [key]);
  const entry = read.buckets.staging?.find((candidate) => candidate.key === key);
  return entry === undefined ? null : (entry.value as string);
}

/** Puts the text under the staging key, or deletes the key for null; a fenced step. */
export async function writeTransfer(store: Pick<StoreCore, 'change'>, key: string, value: string | null, token: FenceToken | null): Promise<void> {
  await writeTransfers(store, [[key, value]], token);
}

/**
 * `writeTransfer` of several keys, in order, as one fenced step: a page and
 * the checkpoint that counts it land together, so a download cut short
 * never holds a page its checkpoint does not name (or the other way round).
 */
export async function writeTransfers(
  store: Pick<StoreCore, 'change'>,
  entries: readonly (readonly [key: string, value: string | null])[],
  token: FenceToken | null,
): Promise<void> {
  await store.change(['meta'], (_read, meta) => {
    assertFence(meta, token);
    return entries.map(([key, value]) => (value === null ? deleteWrite('staging', key) : putWrite('staging', key, value)));
  });
}

/**
 * Removes the pages and checkpoint of the binding's snapshot transfer, and
 * only when nothing may still be using them: the copy is initialized, the
 * generation is the one given, and without a token no worker holds a lease.
 * A checkpoint that is not plainly ours is left alone, and so are its pages.
 */
export async function cleanupSnapshotStaging(store: Store, token?: FenceToken | null, generation?: string, now: number = Date.now()): Promise<void> {
  await store.change(['meta'], async (read, meta) => {
    assertFence(meta, token);
    const { binding } = meta;
    if (!meta.initialized || binding == null) return [];
    if (generation !== undefined && generation !== meta.generation) return [];
    if (token == null && meta.lease != null && meta.lease.until > now) return [];
    const checkpointKey = snapshotCheckpointKey(binding);
    const stored = await store.indexedAt(read, 'staging', [checkpointKey]);
    const descriptor = snapshotDescriptorOf(stored.get(checkpointKey), binding);
    return descriptor === null ? [] : transferRemoval(binding, descriptor);
  });
}

/**
 * Removes the binding's snapshot transfer whose pages did not make a
 * snapshot that installs (or that the service forgot), so the next download
 * asks for a new one instead of using them again. A fenced step; unlike the
 * clean-up after an install it also runs on a copy not yet initialized, since
 * this transfer is known to be of no use. A checkpoint that does not read as
 * one goes too (a download would only write over it); pages go only by a
 * checkpoint that names them.
 */
export async function removeSnapshotTransfer(store: Store, binding: WorkspaceBinding, token: FenceToken | null): Promise<void> {
  await store.change(['meta'], async (read, meta) => {
    assertFence(meta, token);
    const checkpointKey = snapshotCheckpointKey(binding);
    const stored = await store.indexedAt(read, 'staging', [checkpointKey]);
    if (!stored.has(checkpointKey)) return [];
    const descriptor = snapshotDescriptorOf(stored.get(checkpointKey), binding);
    return descriptor === null ? [deleteWrite('staging', checkpointKey)] : transferRemoval(binding, descriptor);
  });
}

function transferRemoval(binding: WorkspaceBinding, descriptor: SnapshotDescriptor): WorkspaceWrite[] {
  const writes: WorkspaceWrite[] = [];
  for (let page = 0; page < descriptor.pages; page++) writes.push(deleteWrite('staging', snapshotPageKey(binding, descriptor.token, page)));
  writes.push(deleteWrite('staging', snapshotCheckpointKey(binding)));
  return writes;
}
