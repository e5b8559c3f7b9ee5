// What the open workspace's session hands the views: its engine, tables and
// identity. web/sync fills it (its SyncProvider); the views read it through
// these accessors, so they need nothing of the session itself.

import { createContext, useContext } from 'react';
import type { Tables } from './tables';
import type { WorkspaceEngine } from './workspace-engine';

export interface SyncContextValue {
  /** The open workspace's id. */
  workspaceId: string;
  /** Its name in the workspace list ("" when it has none). */
  name: string;
  root: Tables;
  engine: WorkspaceEngine;
  /** The copy's mode: never published, being published, or the copy of a vault. */
  mode: 'local' | 'publishing' | 'bound';
  /** Bound to an account (a vault member on this device). */
  bound: boolean;
  /** Starts the sign-in flow of the workspace session (the entry screen hosts it). */
  signIn(): void;
  /** Removes the open local workspace from this device. */
  deleteWorkspace(): Promise<void>;
}

export const SyncContext = createContext<SyncContextValue | null>(null);

export function useSync(): SyncContextValue {
  const value = useContext(SyncContext);
  if (value === null) throw new Error('useSync must be used within <SyncProvider>');
  return value;
}

export const useRoot = (): Tables => useSync().root;
export const useEngine = (): WorkspaceEngine => useSync().engine;
