// The last verified recovery copy saved in this page, which the export
// notice shows. Page memory only: a reload forgets it (the file stays).

import type { Bytes } from '../bridge/desktop-bridge';

export interface RecentCopy {
  /** The saved copy's absolute path, as the host answered it. */
  path: string;
  /** The name that was asked for. */
  filename: string;
  bytes: Bytes;
}

let current: RecentCopy | null = null;
// A set: one listener subscribed twice is called once; insertion order is call order.
const listeners = new Set<() => void>();

const announce = () => {
  for (const listener of [...listeners]) listener();
};

export const currentRecentCopy = (): RecentCopy | null => current;

/** Replaces whatever copy was shown, even one equal to it. */
export function publishRecentCopy(copy: RecentCopy): void {
  current = copy;
  announce();
}

/** Only the very copy shown: dismissing a copy a newer save replaced leaves the newer one. */
export function clearRecentCopy(copy: RecentCopy): void {
  if (current !== copy) return;
  current = null;
  announce();
}

export function subscribeRecentCopy(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
