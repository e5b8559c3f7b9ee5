// When the service has already ended this device's session (its row signed
// out on the device page, or the account deleted) the credential is cleared
// at once, but leaving the open workspace for the entry screen still waits
// for the switch guards: what an open dialog or an editor holds must not be
// thrown away with the screen. While the screen is held it says why, and the
// guards are asked again every few seconds; once they agree, the catalog's
// active workspace goes and the entry screen opens, as after any sign-out.

import { observable, runInAction } from 'mobx';
import { traceFailure } from '../lib/boot-trace';
import { assertCanSwitchWorkspace, openEntryScreen, updateWorkspaceCatalog } from '../sync';
import { runAccountSessionExclusive } from './account-session-section';

export const SIGN_OUT_HELD = 'This device is signed out. The sign-in screen opens once this workspace can be left.';
const HELD_WITHOUT_REASON = 'Something open in this workspace has not finished.';
export const SIGN_OUT_HOLD_RETRY_MS = 2_000;

const held = observable.box<string | null>(null);
let timer: ReturnType<typeof setInterval> | null = null;
// Numbers the holds, so an attempt that outlived its hold does nothing.
let current = 0;
let attempting = false;

/** The sentence the held screen shows, or null when nothing holds it; observable. */
export const heldSignOut = (): string | null => held.get();

/** The guard's refusal as the user reads it. */
export const refusalText = (error: unknown): string => (error instanceof Error && error.message !== '' ? error.message : HELD_WITHOUT_REASON);

/** Holds the open workspace's screen after a sign-out the guards refused, until they agree. */
export function holdSignOutScreen(refusal: string): void {
  endSignOutHold();
  const hold = ++current;
  runInAction(() => held.set(`${SIGN_OUT_HELD} ${refusal}`));
  timer = setInterval(() => void leaveWhenAllowed(hold), SIGN_OUT_HOLD_RETRY_MS);
}

/** Ends the hold without leaving: the entry screen shows already, or a sign-in took over. */
export function endSignOutHold(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
  current += 1;
  if (held.get() !== null) runInAction(() => held.set(null));
}

// In the account section, so a sign-in taken over meanwhile ends the hold
// before this can send its workspace away.
async function leaveWhenAllowed(hold: number): Promise<void> {
  if (attempting) return;
  attempting = true;
  try {
    await runAccountSessionExclusive(async () => {
      if (hold !== current) return;
      try {
        await assertCanSwitchWorkspace();
      } catch (refusal) {
        if (hold === current) runInAction(() => held.set(`${SIGN_OUT_HELD} ${refusalText(refusal)}`));
        return;
      }
      if (hold !== current) return;
      // The device is signed out either way: a catalog that cannot be written
      // keeps its active workspace, and the entry screen still opens.
      await updateWorkspaceCatalog((catalog) => ({ ...catalog, active: null })).catch((error: unknown) =>
        traceFailure('account:heldSignOutCatalogFailed', error),
      );
      endSignOutHold();
      openEntryScreen();
    });
  } finally {
    attempting = false;
  }
}
