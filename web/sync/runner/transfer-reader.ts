// A snapshot download page by page: each page is kept in the store's staging
// bucket with a checkpoint saying which comes next, so a download cut short
// (closed window, lost network) resumes where it stopped instead of starting
// over. Once every page is there they make one flat-v1 snapshot.

import { isObject } from '../../lib/is-object';
import { WorkspaceError } from '../../engine/workspace-error';
import { SYNC_CUTOVER_ID, WRITER_PROTOCOL, type FenceToken } from '../../store/network-lease';
import {
  readTransfer,
  removeSnapshotTransfer,
  snapshotCheckpointKey,
  snapshotDescriptorOf,
  snapshotPageKey,
  writeTransfer,
  writeTransfers,
  type SnapshotDescriptor,
} from '../../store/canonical/transfer-staging';
import type { StoreCore } from '../../store/store-core';
import type { WorkspaceBinding } from '../../store/workspace-meta';
import type { VaultClient } from './vault-client';

type Store = Pick<StoreCore, 'change' | 'indexedAt' | 'database'>;

/**
 * Install failures that say the staged pages themselves are of no use (they
 * do not make a snapshot of this binding that passes its checks, or one
 * older than the copy): the transfer is removed so the next pass starts anew.
 */
export const STAGED_SNAPSHOT_FAILURES: ReadonlySet<string> = new Set([
  'invalid_snapshot',
  'invalid_snapshot_table',
  'invalid_snapshot_row',
  'invalid_snapshot_revision',
  'wrong_workspace',
  'stale_snapshot',
]);

export interface SnapshotTransfer {
  store: Store;
  client: Pick<VaultClient, 'bootstrap' | 'bootstrapPage'>;
  binding: WorkspaceBinding;
  /**
   * A just-renewed fence token, called before every staging write; null
   * where no lease can exist yet (a publication's first download, before
   * the copy is bound).
   */
  renew: () => Promise<FenceToken | null>;
  /** Pages stored so far, of how many. */
  onPage?: (loaded: number, total: number) => void;
}

interface Checkpoint {
  descriptor: SnapshotDescriptor;
  next: number;
}

/** Downloads (or resumes) the binding's snapshot and answers it as one flat-v1 payload. */
export async function readSnapshotTransfer({ store, client, binding, renew, onPage }: SnapshotTransfer): Promise<unknown> {
  const checkpointKey = snapshotCheckpointKey(binding);
  let checkpoint = storedCheckpoint(await readTransfer(store, checkpointKey), binding);
  if (checkpoint === null) {
    const descriptor = snapshotDescriptorOf(JSON.stringify({ descriptor: await client.bootstrap() }), binding);
    if (descriptor === null) throw new WorkspaceError('invalid_snapshot');
    checkpoint = { descriptor, next: 0 };
    await writeTransfer(store, checkpointKey, JSON.stringify(checkpoint), await renew());
  }
  const { descriptor } = checkpoint;
  // The pages fetched by this call, kept for the assembly: only pages staged
  // by an earlier, cut-short call are read back.
  const fetched = new Map<number, unknown>();
  onPage?.(checkpoint.next, descriptor.pages);
  for (let page = checkpoint.next; page < descriptor.pages; page++) {
    let body: unknown;
    try {
      body = await client.bootstrapPage(descriptor.token, page);
    } catch (error) {
      // The service forgot the transfer: its pages go with it, and the next pass starts a new one.
      if (error instanceof WorkspaceError && error.reason === 'transfer_expired') await removeSnapshotTransfer(store, binding, await renew());
      throw error;
    }
    if (!isObject(body)) throw new WorkspaceError('invalid_snapshot');
    const text = JSON.stringify(body);
    await writeTransfers(
      store,
      [
        [snapshotPageKey(binding, descriptor.token, page), text],
        [checkpointKey, JSON.stringify({ descriptor, next: page + 1 })],
      ],
      await renew(),
    );
    // The answer is parsed JSON already: reading its staged text back would answer the same.
    fetched.set(page, body);
    onPage?.(page + 1, descriptor.pages);
  }
  return usingStagedSnapshot({ store, binding, renew }, () => assemble(store, binding, descriptor, fetched));
}

/**
 * Runs a step on the staged snapshot (assembling it, installing it); when it
 * fails on the pages themselves, removes the transfer (a fenced step of its
 * own) so the next pass asks the service for a new one.
 */
export async function usingStagedSnapshot<T>(
  { store, binding, renew }: Pick<SnapshotTransfer, 'store' | 'binding' | 'renew'>,
  step: () => Promise<T>,
): Promise<T> {
  try {
    return await step();
  } catch (error) {
    if (error instanceof WorkspaceError && STAGED_SNAPSHOT_FAILURES.has(error.reason)) await removeSnapshotTransfer(store, binding, await renew());
    throw error;
  }
}

function storedCheckpoint(text: string | null, binding: WorkspaceBinding): Checkpoint | null {
  const descriptor = snapshotDescriptorOf(text, binding);
  if (descriptor === null) return null;
  const { next } = JSON.parse(text!) as { next?: unknown };
  return Number.isSafeInteger(next) && (next as number) >= 0 && (next as number) <= descriptor.pages ? { descriptor, next: next as number } : null;
}

// The pages' tables and revisions, in page order, under the descriptor's
// cursor: those fetched just now as they were staged, the others read back.
async function assemble(store: Store, binding: WorkspaceBinding, descriptor: SnapshotDescriptor, fetched: ReadonlyMap<number, unknown>): Promise<unknown> {
  const data: Record<string, unknown[]> = {};
  const revisions: unknown[] = [];
  for (let page = 0; page < descriptor.pages; page++) {
    const body = (fetched.has(page) ? fetched.get(page) : await stagedPage(store, binding, descriptor, page)) as { data?: unknown; revisions?: unknown };
    if (!isObject(body.data) || !Array.isArray(body.revisions)) throw new WorkspaceError('invalid_snapshot');
    for (const [table, rows] of Object.entries(body.data)) {
      if (!Array.isArray(rows)) throw new WorkspaceError('invalid_snapshot');
      const list = (data[table] ??= []);
      for (const row of rows) list.push(row);
    }
    for (const revision of body.revisions) revisions.push(revision);
  }
  return { format: 'flat-v1', protocol: WRITER_PROTOCOL, cutoverId: SYNC_CUTOVER_ID, cursor: descriptor.cursor, data, revisions };
}

async function stagedPage(store: Store, binding: WorkspaceBinding, descriptor: SnapshotDescriptor, page: number): Promise<unknown> {
  const text = await readTransfer(store, snapshotPageKey(binding, descriptor.token, page));
  if (text === null) throw new WorkspaceError('invalid_snapshot');
  try {
    return JSON.parse(text);
  } catch {
    // A staged page that does not parse is of no more use than a bad one: it goes with its transfer.
    throw new WorkspaceError('invalid_snapshot');
  }
}
