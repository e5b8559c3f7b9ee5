// The copies something on this page holds for itself: the open workspace's
// session (from before it opens the copy until it has closed it), a download
// between its end and the session that opens the copy, and a removal. The
// background workers run on every other bound copy, the catalog's active one
// included while no session holds it (the entry screen shows), and stop a
// worker as soon as its copy is held.
//
// Listeners are told synchronously: a worker is stopped before the holder's
// next step.

const holds = new Map<string, number>();
const listeners = new Set<() => void>();
// Releases waiting for the next hold of their copy (a hand-over).
const handOvers = new Map<string, { release: () => void; timer: ReturnType<typeof setTimeout> }>();

/** How long a hand-over waits for the next holder before it lets the copy go anyway. */
export const HAND_OVER_MS = 10_000;

function told(): void {
  for (const listener of [...listeners]) listener();
}

/** Holds the copy; answers its release (calling it again does nothing). */
export function holdCopy(workspaceId: string): () => void {
  holds.set(workspaceId, (holds.get(workspaceId) ?? 0) + 1);
  // The next holder is here: the hold handed over to it goes.
  const handOver = handOvers.get(workspaceId);
  if (handOver !== undefined) {
    handOvers.delete(workspaceId);
    clearTimeout(handOver.timer);
    handOver.release();
  }
  told();
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const left = (holds.get(workspaceId) ?? 1) - 1;
    if (left > 0) holds.set(workspaceId, left);
    else holds.delete(workspaceId);
    told();
  };
}

/**
 * Keeps the hold until the copy's next hold begins (the session that opens
 * it), or HAND_OVER_MS at the latest, so no worker starts on it in between.
 */
export function releaseOnHandOver(workspaceId: string, release: () => void, ms: number = HAND_OVER_MS): void {
  handOvers.get(workspaceId)?.release();
  const timer = setTimeout(() => {
    if (handOvers.get(workspaceId)?.timer !== timer) return;
    handOvers.delete(workspaceId);
    release();
  }, ms);
  handOvers.set(workspaceId, { release, timer });
}

export const isHeldCopy = (workspaceId: string): boolean => holds.has(workspaceId);

/** Follows holds and releases; answers the unsubscribe function. */
export function onHeldCopiesChange(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
