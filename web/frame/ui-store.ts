// The interface's state that belongs to no workspace. For now: the desktop
// update's state (set by the update controller, shown by the banner), held
// in memory only.

import { action, makeObservable, observableRef } from 'mobx';

export interface DesktopUpdateState {
  /** "ready" once an update is installed and a restart would apply it. */
  phase: string;
  version?: string;
  [field: string]: unknown;
}

export class UiStore {
  desktopUpdate: DesktopUpdateState | null = null;

  constructor() {
    makeObservable(this, { desktopUpdate: observableRef, setDesktopUpdate: action });
  }

  setDesktopUpdate = (update: DesktopUpdateState | null): void => {
    this.desktopUpdate = update;
  };
}
