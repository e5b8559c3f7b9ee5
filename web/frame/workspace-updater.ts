// What the workspace screen, its banner and the settings' updates section ask
// of the desktop update controller (web/boot fills it).

import type { DesktopUpdateState } from './ui-store';

export interface WorkspaceUpdater {
  /** Starts the update check; the controller reports its state through the setter. */
  launch(setUpdate: (update: DesktopUpdateState | null) => void): void;
  /** A check the user asked for; it joins one that is running. */
  check(setUpdate: (update: DesktopUpdateState | null) => void): Promise<void>;
  /** Rejects when the relaunch itself is refused. */
  restart(setUpdate: (update: DesktopUpdateState | null) => void): Promise<void>;
}
