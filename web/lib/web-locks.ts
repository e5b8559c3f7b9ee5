// Named locks across the windows of the profile (the Web Locks API), and the
// order a window keeps by itself where the platform has none.

export interface WebLockOptions {
  mode?: 'exclusive' | 'shared';
  /** Grant only a free lock: the callback then gets null instead of waiting. */
  ifAvailable?: boolean;
}

/** The part of the Web Locks API used here. */
export interface WebLockManager {
  request<T>(name: string, options: WebLockOptions, callback: (lock: unknown) => T | Promise<T>): Promise<T>;
}

/** The profile's lock manager, or null where the web view offers none (or refuses it to this page). */
export function webLocks(): WebLockManager | null {
  try {
    const locks = (globalThis.navigator as { locks?: WebLockManager | null } | undefined)?.locks;
    return locks != null && typeof locks.request === 'function' ? locks : null;
  } catch {
    return null;
  }
}

// Name to the settling of the last task queued under it.
const chains = new Map<string, Promise<void>>();

/**
 * Runs the task once the previous task of the same name in this window has
 * settled, whether it succeeded or failed; answers the task's own result.
 * A name is forgotten once its last task has settled.
 */
export function inWindowLock<T>(name: string, task: () => T | Promise<T>): Promise<T> {
  const previous = chains.get(name) ?? Promise.resolve();
  const run = previous.then(task);
  const settled = run.then(
    () => {},
    () => {},
  );
  chains.set(name, settled);
  void settled.then(() => {
    if (chains.get(name) === settled) chains.delete(name);
  });
  return run;
}
