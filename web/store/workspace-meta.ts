// The one record under meta/"workspace": what this copy of the workspace is,
// and the bookkeeping every change of the store keeps up to date.

import { WorkspaceError } from '../engine/workspace-error';
import type { WorkspaceReadResult, WorkspaceWrite } from './backend/workspace-backend';
import { isObject } from '../lib/is-object';

export const META_KEY = 'workspace';

export type WorkspaceMode = 'local' | 'publishing' | 'bound';
export type SyncIntent = 'on' | 'off';

export interface WorkspaceBinding {
  /** The vault's id. */
  id: string;
  incarnation: string;
  /** The account that is the vault's member on this device. */
  accountId: string;
}

export interface NetworkLease {
  owner: string;
  token: string;
  /** Milliseconds since the epoch; the lease holds while this is later than now. */
  until: number;
}

export interface WorkspaceMeta {
  format: 'flat-v1';
  mode: WorkspaceMode;
  binding: WorkspaceBinding | null;
  intent: SyncIntent;
  generation: string;
  initialized: boolean;
  cursor: number | null;
  cutoverId: string | null;
  deviceId: string;
  authoredCounter: number;
  sequence: number;
  removalToken: string | null;
  lease: NetworkLease | null;
  counter: number;
  projectionCounter: number;
  pendingCount: number;
  rejectedCount: number;
  repairRequested?: boolean;
}

const MODES: ReadonlySet<unknown> = new Set(['local', 'publishing', 'bound']);
const INTENTS: ReadonlySet<unknown> = new Set(['on', 'off']);

/** The checks every read of the record makes; other fields are trusted as the store wrote them. */
export function isValidWorkspaceMeta(value: unknown): value is WorkspaceMeta {
  if (!isObject(value)) return false;
  if (value.format !== 'flat-v1' || !MODES.has(value.mode) || !INTENTS.has(value.intent)) return false;
  if (typeof value.generation !== 'string') return false;
  const { cursor } = value;
  if (cursor !== null && !(Number.isSafeInteger(cursor) && (cursor as number) >= 0)) return false;
  if (value.mode === 'bound') {
    const { binding } = value;
    if (!isObject(binding)) return false;
    if (typeof binding.id !== 'string' || typeof binding.incarnation !== 'string' || typeof binding.accountId !== 'string') {
      return false;
    }
  }
  return true;
}

/** The stored record, if the meta bucket of the read holds one (valid or not). */
export function storedMeta(read: WorkspaceReadResult): { value: unknown } | undefined {
  const entry = read.buckets.meta?.find((candidate) => candidate.key === META_KEY);
  return entry === undefined ? undefined : { value: entry.value };
}

/**
 * The checked record of a read, as a copy of its own with `counter` set to
 * the read's counter. A missing or invalid record is never repaired here.
 */
export function parseWorkspaceMeta(read: WorkspaceReadResult): WorkspaceMeta {
  const stored = storedMeta(read);
  if (stored === undefined || !isValidWorkspaceMeta(stored.value)) throw new WorkspaceError('workspace_not_initialized');
  // The stored value is plain JSON: its text makes the deep copy, and faster than a structured clone.
  // The counter is set in its stored place, so the record stays in stored order and is written without a re-sort.
  const meta = JSON.parse(JSON.stringify(stored.value)) as WorkspaceMeta;
  meta.counter = read.counter;
  return meta;
}

/** The put of the record; inside a change the store replaces it by its own final put. */
export const metaWrite = (meta: WorkspaceMeta): WorkspaceWrite => ({ bucket: 'meta', key: META_KEY, value: meta });

/** The counter a projection read carries: the last commit that could change the rows. */
export const projectionCounterOf = (meta: WorkspaceMeta, read: WorkspaceReadResult): number =>
  typeof meta.projectionCounter === 'number' ? meta.projectionCounter : read.counter;
