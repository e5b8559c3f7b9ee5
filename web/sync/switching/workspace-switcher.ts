// The one workspace switcher of the page (registered by the workspace
// session once it runs) and the switch through it. A switch runs alone:
// another switch asked for meanwhile is refused, not queued, since the user
// asked for it against a workspace that is about to go.

import { observable, runInAction } from 'mobx';
import { assertCanLeaveWorkspace } from './switch-guards';

export interface WorkspaceSwitcher {
  /** The open workspace's id, or null while none is open. */
  currentId(): string | null;
  /** Closes the open workspace and opens this one. */
  switchTo(workspaceId: string): Promise<void>;
}

const STILL_OPENING = 'The workspace is still opening. Please try again in a moment.';

let switcher: WorkspaceSwitcher | null = null;
const listeners = new Set<() => void>();
const switching = observable.box(false);

/** Makes the switcher the page's; answers the function that removes it again (if it is still the one). */
export function registerWorkspaceSwitcher(next: WorkspaceSwitcher): () => void {
  switcher = next;
  announce();
  return () => {
    if (switcher !== next) return;
    switcher = null;
    announce();
  };
}

export const currentWorkspaceSwitcher = (): WorkspaceSwitcher | null => switcher;

export function subscribeWorkspaceSwitcher(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

function announce(): void {
  for (const listener of [...listeners]) listener();
}

/** True while a workspace switch runs; observable, so views follow it. */
export const isSwitchingWorkspace = (): boolean => switching.get();

/**
 * Switches the open workspace to this one. Resolves at once when it is the
 * open one; refuses without a switcher or while another switch runs; else
 * checks the guards and this window's unsaved edits of the open workspace
 * before it switches.
 */
export async function openWorkspace(workspaceId: string): Promise<void> {
  const active = switcher;
  if (active === null || switching.get()) throw new Error(STILL_OPENING);
  const current = active.currentId();
  if (current === workspaceId) return;
  runInAction(() => switching.set(true));
  try {
    await assertCanLeaveWorkspace(current);
    await active.switchTo(workspaceId);
  } finally {
    runInAction(() => switching.set(false));
  }
}
