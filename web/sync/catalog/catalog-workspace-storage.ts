// The openers of web/store against the real catalog: each opening reads the
// workspace's entry afresh.

import { createDesktopWorkspaceBackend } from '../../store/backend/desktop-workspace-backend';
import type { WorkspaceBackendFactory, WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { readWorkspaceCatalog, workspaceEntry } from './workspace-catalog';

/** The catalog's entries on the given backends (the host's by default). */
export function catalogWorkspaceStorage(backend: WorkspaceBackendFactory = createDesktopWorkspaceBackend): WorkspaceStorageEnvironment {
  return {
    catalogEntry: (workspaceId) => workspaceEntry(readWorkspaceCatalog(), workspaceId),
    backend,
  };
}
