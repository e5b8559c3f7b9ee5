// A workspace session for unit tests of views that read only its tables.
import type { ReactNode } from 'react';
import type { WorkspaceRow } from '../../engine/record-key';
import { SyncContext, type SyncContextValue } from '../../engine/sync-context';
import { Tables } from '../../engine/tables';

/** Tables holding these settings rows. */
export function tablesWith(...settingsRows: WorkspaceRow[]): Tables {
  const root = new Tables();
  root.replaceAll({ user_settings: settingsRows });
  return root;
}

/** A provider of a session over `root` (the other members are left out). */
export function sessionOf(root: Tables): ({ children }: { children: ReactNode }) => ReactNode {
  const value = { root } as SyncContextValue;
  return function Session({ children }) {
    return <SyncContext.Provider value={value}>{children}</SyncContext.Provider>;
  };
}
