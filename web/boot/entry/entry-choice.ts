// PLACEHOLDER until the entry gate lands: how the catalog records the
// workspace an account chose on the entry screen.
import type { WorkspaceCatalog } from '../../sync';

export function withEntryChoice(catalog: WorkspaceCatalog, _accountId: string | null, _workspaceId: string): WorkspaceCatalog {
  return catalog;
}
