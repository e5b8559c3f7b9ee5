// One small key/value store for every secret and account fact the interface
// keeps across restarts. Reads are synchronous map lookups, so hot paths (every
// request that needs a token) may read freely; only `load` crosses to the host.

import type { DesktopBridge } from '../bridge/desktop-bridge';
import { traceBootStep } from '../lib/boot-trace';

export interface CredentialStore {
  /** Fills the store before its first use. */
  load(): Promise<void>;
  /** The value, or null when the key is absent. */
  get(key: string): string | null;
  set(key: string, value: string): Promise<void>;
  /** Removing an absent key is not an error. */
  remove(key: string): Promise<void>;
}

export type NativeCredentials = DesktopBridge['credentials'];
export type StepReport = (step: string, detail?: Record<string, unknown>) => void;

/**
 * The store over the host's credential record. The memory map is the truth for
 * this window: a write changes it at once, and a native write that fails only
 * rejects the promise, for the callers that need to know.
 */
export class NativeCredentialStore implements CredentialStore {
  private memory = new Map<string, string>();
  /** The host's text of the last load's failure; null after a load that worked. */
  loadFailure: string | null = null;

  constructor(
    private readonly credentials: NativeCredentials,
    private readonly report: StepReport = traceBootStep,
  ) {}

  // Never rejects: without the record the interface goes on signed out, and
  // later writes still try the host.
  async load(): Promise<void> {
    try {
      const entries = await this.credentials.loadAll();
      this.memory = new Map(Object.entries(entries));
      this.loadFailure = null;
    } catch (error) {
      // The host's texts are fixed phrases; no value of the record is in them.
      this.loadFailure = error instanceof Error ? error.message : String(error);
      this.report('credentials.loadError', { message: String(error) });
    }
  }

  get(key: string): string | null {
    return this.memory.get(key) ?? null;
  }

  async set(key: string, value: string): Promise<void> {
    this.memory.set(key, value);
    await this.credentials.set(key, value);
  }

  async remove(key: string): Promise<void> {
    this.memory.delete(key);
    await this.credentials.remove(key);
  }
}

/**
 * The store where the host's record cannot be had. It keeps its values in
 * memory only: local storage lies on disk in the clear, and every key here is a
 * token, a session record or an account fact. Sign-in then lasts for this page.
 */
export class LocalCredentialStore implements CredentialStore {
  private readonly memory = new Map<string, string>();

  async load(): Promise<void> {}

  get(key: string): string | null {
    return this.memory.get(key) ?? null;
  }

  async set(key: string, value: string): Promise<void> {
    this.memory.set(key, value);
  }

  async remove(key: string): Promise<void> {
    this.memory.delete(key);
  }
}
