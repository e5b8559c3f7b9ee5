// Publishing a workspace made on the entry screen as a new vault of the
// account: its copy is opened, connected (its rows frozen into a request,
// sent, and the new vault's first snapshot made its canonical state), and
// closed again; the screen then opens it. A publication that stops half way
// keeps its job in the copy: the workspace stays on this device and the
// publication goes on from the same request when the workspace is opened.

import { signedInAccountId } from '../../account';
import { openWorkspaceStorage, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { flatStoreOf } from '../../store/projection/flat-engine-storage';
import { WorkspaceError } from '../../engine/workspace-error';
import {
  ACCOUNT_REASONS,
  catalogWorkspaceStorage,
  connectWorkspace,
  isPublicationRefusal,
  NETWORK_REASONS,
  publicationRefusalCause,
  readWorkspaceCatalog,
  syncErrorText,
  workspaceEntry,
} from '../../sync';
import { sessionAccountOfThisDevice } from '../session-account';
import { transferFailureCause } from './transfer-failure-causes';

export const PUBLISH_ACCOUNT_CHANGED = 'Your account changed, so this workspace was not published. It was kept on this device.';

/** The sentence for a publication that did not finish: what happened, what was kept, what to do. */
export function publicationFailureText(error: unknown): string {
  if (!(error instanceof WorkspaceError)) return syncErrorText(error);
  const { reason } = error;
  if (isPublicationRefusal(error)) {
    return `Your account did not accept this workspace: ${publicationRefusalCause(reason)} It was kept on this device with everything in it. Open it, then choose Settings, Sync diagnostics, Keep this workspace local.`;
  }
  if (NETWORK_REASONS.has(reason) || reason === 'transfer_expired' || reason === 'invalid_snapshot') {
    return `This workspace is not published yet: ${transferFailureCause(reason)} It was kept on this device; open it and the publication goes on when the service answers.`;
  }
  if (ACCOUNT_REASONS.has(reason)) return syncErrorText(error);
  return `This workspace could not be published (${reason}). It was kept on this device.`;
}

/** Publishes the local workspace to the account as a new vault; rejects with the sentence the user sees. */
export async function publishNewVault(
  workspaceId: string,
  accountId: string,
  environment: WorkspaceStorageEnvironment = catalogWorkspaceStorage(),
): Promise<void> {
  if (signedInAccountId() !== accountId) throw new Error(PUBLISH_ACCOUNT_CHANGED);
  const name = workspaceEntry(readWorkspaceCatalog(), workspaceId)?.name ?? '';
  const storage = await openWorkspaceStorage(workspaceId, undefined, environment);
  try {
    await connectWorkspace({ store: flatStoreOf(storage), workspaceId, name, accountId, account: sessionAccountOfThisDevice });
  } catch (error) {
    throw new Error(publicationFailureText(error));
  } finally {
    await storage.close();
  }
}
