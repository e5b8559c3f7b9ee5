import type { WorkspaceEngine } from '../../engine/workspace-engine';
import type { PublicationJob } from '../../store/publication/workspace-publication';

/** What the rest of the interface may ask of an open workspace's sync session. */
export interface SyncSessionHandle {
  /** Re-reads the session's status (after a sign-in or an account change). */
  refresh(): Promise<void>;
  /** Stops syncing the copy on this device; its data stays. */
  disconnect(): Promise<void>;
  /** Downloads the copy's canonical state again; queued edits stay. */
  redownload(): Promise<void>;
  /** The copy's stored publication job (mode "publishing"), or null. */
  publication(): Promise<PublicationJob | null>;
  /** Whether the copy is being published under a job that cannot be read (its outcome unknown). */
  publicationDamaged(): Promise<boolean>;
  /** Whether the copy's publication was given up because the account's copy of it could not be checked. */
  publicationUnchecked(): boolean;
  /** Follows news of the copy's publication; answers the unsubscribe function. */
  onPublicationChange(listener: () => void): () => void;
  /** Turns a refused publication, one whose job cannot be read, or one given up unchecked, back into a local workspace; its edits stay in its records. */
  cancelPublication(): Promise<void>;
}

/**
 * The open workspace's engine to its sync session; no entry when the
 * workspace has no sync session (a local workspace, or nobody signed in).
 */
export const syncSessionsByEngine = new WeakMap<WorkspaceEngine, SyncSessionHandle>();
