// For tests: the windows of one profile as the write journal sees them. The
// test environment has no Web Locks, so the profile's locks are kept here the
// way the browser keeps them: a window's locks are held until it closes.
// Local storage is the page's own; each window has a session storage of its
// own, as each tab does.

import type { JournalEnvironment, JournalLocks } from '../../engine/write-journal';

export class LockRegistry {
  readonly held = new Map<string, number>();
}

export class WindowLocks implements JournalLocks {
  private readonly mine: string[] = [];
  constructor(private readonly registry: LockRegistry) {}

  request(name: string, _options: { mode: 'shared' }, callback: () => Promise<unknown>): Promise<unknown> {
    this.registry.held.set(name, (this.registry.held.get(name) ?? 0) + 1);
    this.mine.push(name);
    return callback();
  }

  async query() {
    return { held: [...this.registry.held].filter(([, count]) => count > 0).map(([name]) => ({ name })), pending: [] };
  }

  /** The window closed (or its process died): the browser releases its locks. */
  close(): void {
    for (const name of this.mine.splice(0)) this.registry.held.set(name, this.registry.held.get(name)! - 1);
  }
}

export class MemoryStorage implements Storage {
  private readonly items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  clear() {
    this.items.clear();
  }
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  key(index: number) {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
}

/** One window: the profile's local storage, its own session storage, the shared locks. */
export function openTestWindow(registry: LockRegistry, overrides: Partial<JournalEnvironment> = {}) {
  const session = new MemoryStorage();
  const locks = new WindowLocks(registry);
  const environment: JournalEnvironment = {
    localStorage: () => localStorage,
    sessionStorage: () => session,
    locks: () => locks,
    ...overrides,
  };
  return { environment, session, locks };
}
