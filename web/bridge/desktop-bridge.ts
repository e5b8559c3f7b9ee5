// The interface's one way to the native host. Every operation resolves with the
// command's JSON result or rejects with the host's error text as a plain
// string, which callers compare by content ("workspace_conflict"). The bridge
// adds nothing to what it sends, retries nothing and keeps no state beyond the
// one bridge promise.

import { loadPart } from '../lib/lazy-part';
import { Sha256Hasher } from '../lib/sha256';
import type * as CommandsBinding from './shell/commands';
import type * as DeepLinkBinding from './shell/deep-link';
import type * as DialogBinding from './shell/dialog';
import type * as ProcessBinding from './shell/process';
import type * as UpdaterBinding from './shell/updater';
import type { DownloadEvent } from './shell/updater';

export { encodeWireCommand, wireCommandDigest } from '../lib/wire-command-encoding';
export { Sha256Hasher } from '../lib/sha256';
export type { DownloadEvent } from './shell/updater';

/** The native side accepts appended pieces of at most this many bytes. */
const RECOVERY_PIECE_BYTES = 65_536;

export type Bytes = Uint8Array<ArrayBuffer>;
export type RowObject = Record<string, unknown>;

export interface WorkspaceEntry {
  key: string;
  value: unknown;
}

export interface WorkspaceReadResult {
  buckets: Record<string, WorkspaceEntry[]>;
  counter: number;
}

export interface WorkspaceWrite {
  bucket: string;
  key?: string | null;
  value?: unknown;
  clear?: boolean;
  delete?: boolean;
}

export interface WorkspaceChange {
  expectedCounter: number;
  writes: readonly WorkspaceWrite[];
}

export interface SqlStatement {
  sql: string;
  args?: readonly unknown[];
}

export interface OfferedUpdate {
  version: string;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
  close(): Promise<void>;
}

export interface DesktopBridge {
  appIcon: {
    set(id: string): Promise<null>;
  };
  credentials: {
    loadAll(): Promise<Record<string, string>>;
    set(key: string, value: string): Promise<null>;
    remove(key: string): Promise<null>;
  };
  export: {
    saveRecoveryChunks(filename: string, chunks: AsyncIterable<Bytes>): Promise<string>;
    saveRecoveryAs(defaultName: string, sourcePath: string): Promise<boolean>;
    revealRecoveryCopy(path: string): Promise<null>;
    saveRecoveryCopy(filename: string, bytes: Bytes): Promise<string>;
    save(defaultName: string, bytes: Bytes): Promise<boolean>;
  };
  sqlite: {
    workspaceRead(userId: string, buckets: readonly string[], keys?: readonly string[] | null): Promise<WorkspaceReadResult>;
    workspaceCommit(userId: string, change: WorkspaceChange): Promise<{ counter: number }>;
    readExisting(userId: string, sql: string, args?: readonly unknown[]): Promise<RowObject[]>;
    readVaultState(userId: string): Promise<string | null>;
    exec(userId: string, sql: string): Promise<null>;
    run(userId: string, sql: string, args?: readonly unknown[]): Promise<number>;
    all(userId: string, sql: string, args?: readonly unknown[]): Promise<RowObject[]>;
    first(userId: string, sql: string, args?: readonly unknown[]): Promise<RowObject | null>;
    transaction(userId: string, statements: readonly SqlStatement[]): Promise<null>;
    backup(userId: string): Promise<null>;
    restore(userId: string): Promise<null>;
    delete(userId: string): Promise<null>;
  };
  updater: {
    check(): Promise<OfferedUpdate | null>;
    relaunch(): Promise<void>;
  };
  signInLinks: {
    current(): Promise<string[] | null>;
    listen(handler: (urls: string[]) => void): Promise<() => void>;
  };
}

interface ShellBindings {
  commands: typeof CommandsBinding;
  dialog: typeof DialogBinding;
  updater: typeof UpdaterBinding;
  process: typeof ProcessBinding;
  deepLink: typeof DeepLinkBinding;
}

let bridge: Promise<DesktopBridge> | undefined;

/** The page's one bridge; a failed load stays failed until the page reloads. */
export function desktopBridge(): Promise<DesktopBridge> {
  bridge ??= loadBindings().then(createBridge);
  return bridge;
}

// One after another, each awaited: loading a binding only evaluates its
// module. Each is a lazily loaded part, under the page's reload guard.
async function loadBindings(): Promise<ShellBindings> {
  const commands = await loadPart(() => import('./shell/commands'));
  const dialog = await loadPart(() => import('./shell/dialog'));
  const updater = await loadPart(() => import('./shell/updater'));
  const process = await loadPart(() => import('./shell/process'));
  const deepLink = await loadPart(() => import('./shell/deep-link'));
  return { commands, dialog, updater, process, deepLink };
}

// Every operation is an async function, so even a bad argument (a file name
// that cannot be percent-encoded) comes back as a rejection, never a throw.
function createBridge({ commands, dialog, updater, process, deepLink }: ShellBindings): DesktopBridge {
  const { invoke, invokeRaw } = commands;

  // The dialog for both save operations: the suggested name and one JSON filter.
  const pickSavePath = (defaultName: string): Promise<string | null> =>
    dialog.save({ defaultPath: defaultName, filters: [{ name: 'JSON', extensions: ['json'] }] });

  return {
    appIcon: {
      set: async (id) => invoke('set_app_icon', { id }),
    },
    credentials: {
      loadAll: async () => invoke('credentials_load', {}),
      set: async (key, value) => invoke('credential_set', { key, value }),
      remove: async (key) => invoke('credential_delete', { key }),
    },
    export: {
      saveRecoveryChunks: async (filename, chunks) => saveRecoveryChunks(commands, filename, chunks),
      async saveRecoveryAs(defaultName, sourcePath) {
        const destination = await pickSavePath(defaultName);
        if (destination === null) return false;
        await invoke('export_copy_recovery', { source: sourcePath, destination });
        return true;
      },
      revealRecoveryCopy: async (path) => invoke('export_reveal_copy', { path }),
      saveRecoveryCopy: async (filename, bytes) => invokeRaw('export_recovery_copy', bytes, { 'x-filename': encodeURIComponent(filename) }),
      async save(defaultName, bytes) {
        const path = await pickSavePath(defaultName);
        if (path === null) return false;
        await invokeRaw('export_save', bytes, { 'x-path': encodeURIComponent(path) });
        return true;
      },
    },
    sqlite: {
      workspaceRead: async (userId, buckets, keys = null) => invoke('desktop_workspace_read', { userId, buckets, keys }),
      workspaceCommit: async (userId, change) =>
        invoke('desktop_workspace_commit', {
          userId,
          expectedCounter: change.expectedCounter,
          writes: change.writes,
        }),
      readExisting: async (userId, sql, args = []) => invoke('desktop_sqlite_read_existing', { userId, sql, args }),
      readVaultState: async (userId) => invoke('desktop_sqlite_vault_state', { userId }),
      exec: async (userId, sql) => invoke('desktop_sqlite_exec', { userId, sql }),
      run: async (userId, sql, args = []) => invoke('desktop_sqlite_run', { userId, sql, args }),
      all: async (userId, sql, args = []) => invoke('desktop_sqlite_all', { userId, sql, args }),
      first: async (userId, sql, args = []) => invoke('desktop_sqlite_first', { userId, sql, args }),
      transaction: async (userId, statements) => invoke('desktop_sqlite_transaction', { userId, statements }),
      backup: async (userId) => invoke('desktop_sqlite_backup', { userId }),
      restore: async (userId) => invoke('desktop_sqlite_restore', { userId }),
      delete: async (userId) => invoke('desktop_sqlite_delete', { userId }),
    },
    updater: {
      async check() {
        const update = await updater.check();
        if (update === null) return null;
        return {
          version: update.version,
          downloadAndInstall: async (onEvent) => update.downloadAndInstall(onEvent),
          close: async () => update.close(),
        };
      },
      relaunch: async () => process.relaunch(),
    },
    signInLinks: {
      current: async () => deepLink.getCurrent(),
      listen: async (handler) => deepLink.onOpenUrl(handler),
    },
  };
}

// The native side proves the whole stream against our digest, and drops it on
// abort; so every failure after begin sends one abort, and the caller sees the
// first error, never the abort's.
async function saveRecoveryChunks({ invoke, invokeRaw }: typeof CommandsBinding, filename: string, chunks: AsyncIterable<Bytes>): Promise<string> {
  const token = await invoke<string>('export_recovery_begin', { filename });
  try {
    const hasher = new Sha256Hasher();
    let index = 0;
    for await (const bytes of chunks) {
      for (let offset = 0; offset < bytes.length; offset += RECOVERY_PIECE_BYTES) {
        const piece = bytes.subarray(offset, offset + RECOVERY_PIECE_BYTES);
        hasher.update(piece);
        await invokeRaw<null>('export_recovery_append', piece, { 'x-token': token, 'x-index': String(index) });
        index += 1;
      }
    }
    return await invoke<string>('export_recovery_finish', { token, hash: hasher.digestHex() });
  } catch (error) {
    try {
      await invoke<null>('export_recovery_abort', { token });
    } catch {
      // The first error is the one the caller needs.
    }
    throw error;
  }
}
