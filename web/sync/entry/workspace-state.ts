// What the entry screen knows of a copy before it is opened: its storage
// metadata, read without making anything. A copy whose record is gone stays
// as it is (the screen offers its repair), so the opening here never creates
// a meta record.

import { readExistingWorkspaceMeta, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { catalogWorkspaceStorage } from '../catalog/catalog-workspace-storage';
import type { WorkspaceStateRead } from './workspace-rows';

export const STATE_READ_FALLBACK = 'The local workspace could not be read.';

/**
 * The copy's metadata, or the failure's message, as opening the existing
 * storage and reading its metadata would answer, in one read of its meta
 * record; the storage is closed again either way.
 */
export async function readWorkspaceState(
  workspaceId: string,
  environment: WorkspaceStorageEnvironment = catalogWorkspaceStorage(),
): Promise<WorkspaceStateRead> {
  try {
    return { state: await readExistingWorkspaceMeta(workspaceId, environment) };
  } catch (error) {
    return failed(error);
  }
}

function failed(error: unknown): WorkspaceStateRead {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return { state: null, error: message !== '' ? message : STATE_READ_FALLBACK };
}
