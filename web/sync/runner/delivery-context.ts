// What a pass hands its delivery step.

import type { FenceToken } from '../../store/network-lease';
import type { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import type { WorkspaceBinding } from '../../store/workspace-meta';
import type { VaultClient } from './vault-client';

export type RunnerStore = Pick<FlatWorkspaceStore, 'change' | 'editChange' | 'readEntries' | 'indexedAt' | 'database' | 'notify' | 'readMetadata'>;

/** What a pass hands delivery (the queue's push, filled in by its own module). */
export interface DeliveryContext {
  store: RunnerStore;
  client: VaultClient;
  binding: WorkspaceBinding;
  /** A just-renewed fence token; call it before every fenced step. */
  renew: () => Promise<FenceToken>;
  /** Throws unless the account's credential is still the pass's. */
  check: () => void;
  /** After an outcome or isolation: the patch keys of every entry it moved, rewrote or isolated, and the projection counters around it. */
  changed: (keys: readonly string[], before: number, after: number) => Promise<void>;
  now: () => number;
}

export type Delivery = (context: DeliveryContext) => Promise<void>;
