// The desktop update flow of this page: ask the self-updater for a newer
// release, download and install it at once, and relaunch into it only when
// nothing open would be lost. One controller per page; its state goes to the
// UI store through the callback it was created with.

import type { DownloadEvent, OfferedUpdate } from '../bridge/desktop-bridge';
import { desktopBridge } from '../bridge/desktop-bridge';
import { prepareReload, type DesktopUpdateState, type WorkspaceUpdater } from '../frame';
import { isNewerVersion } from '../lib/newer-version';
import { appVersion } from '../onboarding';

/** A server that reported a newer version is asked again after this long. */
export const RECHECK_MS = 3_600_000;

export type UpdateState = DesktopUpdateState & {
  version: string;
  phase: 'checking' | 'current' | 'downloading' | 'installing' | 'ready' | 'failed';
  downloadedBytes?: number;
  totalBytes?: number;
};

export interface UpdateDependencies {
  appVersion: string;
  check(): Promise<OfferedUpdate | null>;
  relaunch(): Promise<void>;
  onState(state: UpdateState | null): void;
  recheckMs: number;
}

const SETTLED_UPDATE = new Set(['downloading', 'installing', 'ready']);

export class UpdateController {
  serverVersion: string | null = null;
  lastChecked: string | null = null;
  state: UpdateState | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private checking: Promise<void> | null = null;

  constructor(private readonly deps: UpdateDependencies) {}

  launch(): Promise<void> {
    return this.check();
  }

  /** Joins a running check; a found update is never checked for again. */
  check(): Promise<void> {
    if (this.checking !== null) return this.checking;
    if (this.state !== null && SETTLED_UPDATE.has(this.state.phase)) return Promise.resolve();
    const running = this.run().finally(() => {
      if (this.checking === running) this.checking = null;
    });
    this.checking = running;
    return running;
  }

  /** Rejects when the relaunch itself fails; the state then stays "ready". */
  restart(): Promise<void> {
    return this.deps.relaunch();
  }

  current(): UpdateState | null {
    return this.state;
  }

  dispose(): void {
    this.clearTimer();
  }

  onServerVersion(version: string): void {
    this.serverVersion = version;
    if (isNewerVersion(version, this.deps.appVersion) && version !== this.lastChecked) {
      this.lastChecked = version;
      void this.check();
    }
  }

  private set(state: UpdateState): void {
    this.state = state;
    this.deps.onState(state);
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private scheduleRecheck(): void {
    const server = this.serverVersion;
    if (server === null || !isNewerVersion(server, this.deps.appVersion)) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.check();
    }, this.deps.recheckMs);
  }

  private async run(): Promise<void> {
    this.clearTimer();
    const { appVersion: running } = this.deps;
    let reported = this.serverVersion ?? running;
    this.set({ version: running, phase: 'checking' });
    let update: OfferedUpdate | null = null;
    try {
      update = await this.deps.check();
      if (update === null) {
        this.set({ version: running, phase: 'current' });
        this.scheduleRecheck();
        return;
      }
      const version = update.version;
      reported = version;
      let downloaded = 0;
      let total: number | undefined;
      const downloading = () => {
        const state: UpdateState = { version, phase: 'downloading', downloadedBytes: downloaded };
        if (total !== undefined) state.totalBytes = total;
        this.set(state);
      };
      downloading();
      await update.downloadAndInstall((event: DownloadEvent) => {
        if (event.event === 'Started') {
          downloaded = 0;
          const length = event.data.contentLength;
          total = typeof length === 'number' && Number.isFinite(length) && length > 0 ? length : undefined;
          downloading();
        } else if (event.event === 'Progress') {
          const chunk = event.data.chunkLength;
          downloaded += typeof chunk === 'number' && chunk > 0 ? chunk : 0;
          downloading();
        } else if (event.event === 'Finished') {
          this.set({ version, phase: 'installing' });
        }
      });
      this.set({ version, phase: 'ready' });
    } catch {
      this.set({ version: reported, phase: 'failed' });
      this.scheduleRecheck();
    } finally {
      // A release that fails has nothing left to keep.
      if (update !== null) await update.close().catch(() => {});
    }
  }
}

let pageController: UpdateController | null = null;

/** The page's one controller: made on the first call with that callback, the same one afterwards. */
export function desktopUpdater(onState: (state: UpdateState | null) => void): UpdateController {
  pageController ??= new UpdateController({
    appVersion,
    check: async () => (await desktopBridge()).updater.check(),
    relaunch: async () => {
      if (!(await prepareReload())) return;
      await (await desktopBridge()).updater.relaunch();
    },
    onState,
    recheckMs: RECHECK_MS,
  });
  return pageController;
}

/** What the workspace screen and the settings section call, over the page's controller. */
export const workspaceUpdater: WorkspaceUpdater = {
  launch: (setUpdate) => void desktopUpdater(setUpdate).launch(),
  check: (setUpdate) => desktopUpdater(setUpdate).check(),
  restart: (setUpdate) => desktopUpdater(setUpdate).restart(),
};
