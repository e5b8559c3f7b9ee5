// The open workspace's logo: the `logo` of its settings row, followed as the
// engine's tables change. The workspace keeps one settings row; its `logo`
// may be missing or hold anything, and whatever is not one of the eight ids
// shows the default.

import { reaction } from 'mobx';
import { useCallback, useContext, useSyncExternalStore } from 'react';
import type { WorkspaceRow } from '../engine/record-key';
import { SyncContext } from '../engine/sync-context';
import type { Tables } from '../engine/tables';
import { rowEdit, type EngineEdit } from '../engine/workspace-engine';
import { randomUuid } from '../lib/random-uuid';
import { DEFAULT_LOGO, isLogoId, type LogoId } from './logos';

const SETTINGS_TABLE = 'user_settings';

/** The workspace's settings row: the first one not deleted, if any. */
export function settingsRow(root: Tables): WorkspaceRow | undefined {
  return root.table(SETTINGS_TABLE).rows.find((row) => row.deleted_at == null);
}

/** The logo the tables give; the default without a workspace, a row or a known id. */
export function workspaceLogoOf(root: Tables | null): LogoId {
  if (root === null) return DEFAULT_LOGO;
  const logo = settingsRow(root)?.logo;
  return isLogoId(logo) ? logo : DEFAULT_LOGO;
}

/** The open workspace's logo, and "logo-5" outside a workspace; re-renders when it changes. */
export function useWorkspaceLogo(): LogoId {
  const root = useContext(SyncContext)?.root ?? null;
  const subscribe = useCallback((changed: () => void) => (root === null ? () => {} : reaction(() => workspaceLogoOf(root), changed)), [root]);
  const read = () => workspaceLogoOf(root);
  return useSyncExternalStore(subscribe, read, read);
}

/** The edit that makes `logo` the workspace's: its settings row changed, or one made when it has none. */
export function logoEdit(root: Tables, logo: LogoId): EngineEdit {
  const row = settingsRow(root);
  if (row === undefined) return rowEdit(SETTINGS_TABLE, { id: randomUuid(), logo }, 'upsertUserSettings', { logo });
  return rowEdit(SETTINGS_TABLE, { ...row, logo }, 'updateUserSettings', { logo });
}
