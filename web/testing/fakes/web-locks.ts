// For tests: the profile's Web Locks as the browser keeps them, for the
// exclusive requests the interface makes (waiting, or `ifAvailable`). The
// test environment has none; `installWebLocks` puts one on navigator.

import type { WebLockManager, WebLockOptions } from '../../lib/web-locks';

export class FakeWebLocks implements WebLockManager {
  /** Every request in the order made. */
  readonly requests: { name: string; options: WebLockOptions }[] = [];
  // Name to the settling of the last request queued under it; present while the lock is held or asked for.
  private readonly queues = new Map<string, Promise<void>>();

  request<T>(name: string, options: WebLockOptions, callback: (lock: unknown) => T | Promise<T>): Promise<T> {
    this.requests.push({ name, options: { ...options } });
    if (options.ifAvailable === true && this.queues.has(name)) return Promise.resolve().then(() => callback(null));
    const previous = this.queues.get(name) ?? Promise.resolve();
    const result = previous.then(() => callback({ name, mode: options.mode ?? 'exclusive' }));
    const settled = result.then(
      () => {},
      () => {},
    );
    this.queues.set(name, settled);
    void settled.then(() => {
      if (this.queues.get(name) === settled) this.queues.delete(name);
    });
    return result;
  }

  /** Another window takes the lock (once it is free); resolves with the function that releases it. */
  hold(name: string): Promise<() => void> {
    return new Promise((granted) => {
      void this.request(name, {}, () => new Promise<void>((release) => granted(release)));
    });
  }

  isHeld(name: string): boolean {
    return this.queues.has(name);
  }
}

/** Puts the locks on navigator (which has none here); answers the function that takes them away again. */
export function installWebLocks(locks: WebLockManager = new FakeWebLocks()): () => void {
  Object.defineProperty(globalThis.navigator, 'locks', { value: locks, configurable: true });
  return () => {
    delete (globalThis.navigator as { locks?: unknown }).locks;
  };
}
