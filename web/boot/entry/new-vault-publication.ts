// Publishing a workspace made on the entry screen as a new vault of the
// account. The page's publication owner does it (the copy's rows frozen into
// a request, sent, and the new vault's first snapshot made its canonical
// state); the screen then opens it. From the hand-over on the workspace is
// made: its draft is dropped, so a later "New workspace" makes another one.
// A publication that stops half way keeps its job in the copy: the
// workspace stays on this device and the owner goes on with the same request
// by itself, whether or not it is opened.

import { signedInAccountId } from '../../account';
import { WorkspaceError } from '../../engine/workspace-error';
import {
  ACCOUNT_REASONS,
  isPublicationRefusal,
  NETWORK_REASONS,
  pagePublicationResumer,
  publicationRefusalCause,
  STAGED_SNAPSHOT_FAILURES,
  syncErrorText,
  updateWorkspaceCatalog,
  withoutEntryDraft,
  type PublicationOwner,
} from '../../sync';
import { transferFailureCause } from './transfer-failure-causes';

export const PUBLISH_NOT_STARTED = 'Publishing has not started in this window yet, so this workspace was not published. It was kept on this device.';
export const PUBLISH_ACCOUNT_CHANGED = 'Your account changed, so this workspace was not published. It was kept on this device.';

/** The sentence for a publication that did not finish: what happened, what was kept, what to do. */
export function publicationFailureText(error: unknown): string {
  if (!(error instanceof WorkspaceError)) return syncErrorText(error);
  const { reason } = error;
  if (isPublicationRefusal(error)) {
    return `Your account did not accept this workspace: ${publicationRefusalCause(reason)} It was kept on this device with everything in it. Open it, then choose Settings, Sync diagnostics, Keep this workspace local.`;
  }
  if (STAGED_SNAPSHOT_FAILURES.has(reason)) {
    return `This workspace is not published yet: ${transferFailureCause(reason)} It was kept on this device with everything in it. A fresh copy is asked for once; if it fails the check too, open the workspace, then choose Settings, Sync diagnostics, Keep this workspace local.`;
  }
  if (NETWORK_REASONS.has(reason) || reason === 'transfer_expired') {
    return `This workspace is not published yet: ${transferFailureCause(reason)} It was kept on this device, and the publication goes on by itself when the service answers.`;
  }
  if (ACCOUNT_REASONS.has(reason)) return syncErrorText(error);
  return `This workspace could not be published (${reason}). It was kept on this device.`;
}

/**
 * The failure of a publication the page's owner has taken over: the
 * workspace is made and the owner goes on with it (or waits for the user), so
 * nothing is left for the new-workspace dialog to create.
 */
export class PublicationHandedOver extends Error {
  override readonly name = 'PublicationHandedOver';
}

/**
 * Publishes the local workspace to the account as a new vault; rejects with
 * the sentence the user sees, as a PublicationHandedOver once the owner has it.
 */
export async function publishNewVault(
  workspaceId: string,
  accountId: string,
  owner: PublicationOwner | null = pagePublicationResumer(),
): Promise<void> {
  if (signedInAccountId() !== accountId) throw new Error(PUBLISH_ACCOUNT_CHANGED);
  if (owner === null) throw new Error(PUBLISH_NOT_STARTED);
  await updateWorkspaceCatalog((catalog) => withoutEntryDraft(catalog, workspaceId));
  try {
    await owner.publish(workspaceId);
  } catch (error) {
    throw new PublicationHandedOver(publicationFailureText(error));
  }
}
