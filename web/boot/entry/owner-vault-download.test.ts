// The download of an account's workspace against the service stub, the real
// catalog and credential store and the memory workspace database.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore } from '../../account';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../../account/credential-keys';
import {
  catalogWorkspaceStorage,
  readWorkspaceCatalog,
  SyncRunner,
  syncErrorText,
  updateWorkspaceCatalog,
  type DownloadProgress,
  type OwnerVault,
} from '../../sync';
import { WorkspaceError } from '../../engine/workspace-error';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { acquireNetworkLease, fenceNetwork, LEASE_MS, requestSnapshotRepair } from '../../store/network-lease';
import { PAGE_STARTED_AT } from '../../sync/runner/page-runners';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { profileOf } from '../../testing/unit/device-sessions';
import { deviceFailureText, DOWNLOAD_BUSY, DOWNLOAD_RUNNING, DOWNLOAD_STOPPED, downloadOwnerVault } from './owner-vault-download';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../../testing/unit/service-stub');
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

afterAll(() => service.close());
afterEach(() => vi.restoreAllMocks());

let database: MemoryWorkspaceDatabase;
let vault: OwnerVault;
const PAGES = 'GET /api/vaults/:id/bootstrap/:token/:page';
const environment = () => catalogWorkspaceStorage(async (id) => createMemoryWorkspaceBackend(id, database));
const copyOf = (id: string) => new FlatWorkspaceStore(createMemoryWorkspaceBackend(id, database));
const onlyEntry = () => Object.entries(readWorkspaceCatalog().workspaces)[0]!;

beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  database = new MemoryWorkspaceDatabase();
  const ada = service.addAccount({ email: 'ada@example.test' });
  vault = { ...service.addVault({ ownerId: ada.id, name: 'Team' }) };
  service.seedVaultRows(
    vault.id,
    'actions',
    Array.from({ length: 6 }, (_, n) => ({ id: `a${n}`, title: `Action ${n}` })),
  );
  service.setVaultPageSize(vault.id, 2);
  host.reset({ [AUTH_TOKEN_KEY]: service.issueAccessToken(ada.id).token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(ada)) });
  await loadCredentialStore();
});

describe('downloadOwnerVault', () => {
  it('makes a bound catalog entry, installs the snapshot with progress per page, marks it ready and opens it', async () => {
    const progress: DownloadProgress[] = [];
    const open = vi.fn(async () => {});
    await downloadOwnerVault(vault, open, (next) => progress.push(next), new AbortController().signal, environment());
    const [id, entry] = onlyEntry();
    expect(entry).toMatchObject({
      name: 'Team',
      vault: { remote: { id: vault.id, incarnation: vault.incarnation }, memberAccountId: vault.ownerId, syncIntent: 'on' },
      initialization: { state: 'ready' },
    });
    expect(open).toHaveBeenCalledWith(id);
    expect(progress).toEqual([
      { loaded: 0, total: 3 },
      { loaded: 1, total: 3 },
      { loaded: 2, total: 3 },
      { loaded: 3, total: 3 },
    ]);
    expect(await copyOf(id).readMetadata()).toMatchObject({ cursor: 6, initialized: true, intent: 'on', lease: null });
  });

  it('keeps an aborted download as an unfinished copy, which the next download continues', async () => {
    service.fault(PAGES, { delayMs: 500, times: 2 });
    const controller = new AbortController();
    const open = vi.fn(async () => {});
    const first = downloadOwnerVault(vault, open, (next) => next.loaded === 1 && controller.abort(), controller.signal, environment());
    await expect(first).rejects.toThrow(DOWNLOAD_STOPPED);
    const [id, entry] = onlyEntry();
    expect(entry.initialization?.state).toBe('downloading');
    expect(open).not.toHaveBeenCalled();

    await downloadOwnerVault(vault, open, () => undefined, new AbortController().signal, environment());
    expect(Object.keys(readWorkspaceCatalog().workspaces)).toEqual([id]);
    expect(open).toHaveBeenCalledWith(id);
    expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(1);
    expect(
      service
        .requestsTo(PAGES)
        .filter((request) => request.status === 200)
        .map((request) => request.path.split('/').pop()),
    ).toEqual(['0', '1', '2']);
  });

  it('ends at once on a Cancel pressed before the first pass: nothing is asked of the service', async () => {
    const controller = new AbortController();
    // Cancel pressed while the copy's store opens, before any request.
    const opening = catalogWorkspaceStorage(async (id) => {
      controller.abort();
      return createMemoryWorkspaceBackend(id, database);
    });
    const open = vi.fn(async () => {});
    await expect(downloadOwnerVault(vault, open, () => undefined, controller.signal, opening)).rejects.toThrow(DOWNLOAD_STOPPED);
    expect(open).not.toHaveBeenCalled();
    expect(service.requests.filter((request) => request.path.startsWith('/api/vaults/'))).toEqual([]);
    expect(onlyEntry()[1].initialization?.state).toBe('downloading');
  });

  it('ends on a failure of this device with a sentence of its own, without trying again', async () => {
    const full = new Error('database or disk is full');
    // The host refuses every write of staged pages.
    const failing = catalogWorkspaceStorage(async (id) => {
      const backend = createMemoryWorkspaceBackend(id, database);
      const commit = backend.commit.bind(backend);
      backend.commit = async (change) => {
        if (change.writes.some((write) => write.bucket === 'staging')) throw full;
        return commit(change);
      };
      return backend;
    });
    const progress: DownloadProgress[] = [];
    const download = downloadOwnerVault(vault, async () => {}, (next) => progress.push(next), new AbortController().signal, failing);
    await expect(download).rejects.toThrow(deviceFailureText(full));
    expect(deviceFailureText(full)).toBe(
      'The download stopped: this device could not store it (database or disk is full). What was downloaded so far is kept on this device; open the workspace to continue it.',
    );
    expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(1);
    expect(progress.some((next) => next.retrying !== undefined)).toBe(false);
  });

  it('downloads one vault once at a time', async () => {
    service.fault(PAGES, { delayMs: 300, times: 1 });
    const first = downloadOwnerVault(
      vault,
      async () => {},
      () => undefined,
      new AbortController().signal,
      environment(),
    );
    await expect(
      downloadOwnerVault(
        vault,
        async () => {},
        () => undefined,
        new AbortController().signal,
        environment(),
      ),
    ).rejects.toThrow(DOWNLOAD_RUNNING);
    await first;
  });

  it('leaves a copy the catalog keeps off with sync off, after a failure too', async () => {
    const id = 'w1';
    await updateWorkspaceCatalog((catalog) => ({
      ...catalog,
      workspaces: {
        [id]: {
          name: 'Team',
          vault: { remote: { id: vault.id, incarnation: vault.incarnation }, memberAccountId: vault.ownerId, syncIntent: 'off' },
        },
      },
    }));
    service.fault(PAGES, { status: 403, times: 1, params: { page: 1 } });
    await expect(
      downloadOwnerVault(
        vault,
        async () => {},
        () => undefined,
        new AbortController().signal,
        environment(),
      ),
    ).rejects.toThrow(syncErrorText(new WorkspaceError('forbidden')));
    expect((await copyOf(id).readMetadata()).intent).toBe('off');
    await downloadOwnerVault(
      vault,
      async () => {},
      () => undefined,
      new AbortController().signal,
      environment(),
    );
    expect(await copyOf(id).readMetadata()).toMatchObject({ intent: 'off', cursor: 6, initialized: true });
  });

  describe('a passing fault on a page', () => {
    const fetchedPages = () =>
      service
        .requestsTo(PAGES)
        .filter((request) => request.status === 200 && request.dropped === undefined)
        .map((request) => request.path.split('/').pop());
    const download = (onProgress: (progress: DownloadProgress) => void = () => undefined, signal = new AbortController().signal) =>
      downloadOwnerVault(vault, async () => {}, onProgress, signal, environment());

    it.each<[string, Parameters<typeof service.fault>[1], string]>([
      ['a 503', { status: 503 }, 'the service could not answer.'],
      ['a 429', { status: 429 }, 'the service could not answer.'],
      ['a body cut half way', { drop: 'mid-body' }, 'this device could not reach the service.'],
      ['a dropped request', { drop: 'before' }, 'this device could not reach the service.'],
    ])('%s once: the download waits, tries again at that page and completes', async (_case, fault, cause) => {
      vi.spyOn(Math, 'random').mockReturnValue(0);
      service.fault(PAGES, { ...fault, times: 1, params: { page: 1 } });
      const progress: DownloadProgress[] = [];
      await download((next) => progress.push(next));
      expect(progress.filter((next) => next.retrying !== undefined)).toEqual([{ loaded: 1, total: 3, retrying: cause }]);
      expect(progress.at(-1)).toEqual({ loaded: 3, total: 3 });
      expect(fetchedPages()).toEqual(['0', '1', '2']);
      expect(service.requestsTo('POST /api/vaults/:id/bootstrap')).toHaveLength(1);
      const [id, entry] = onlyEntry();
      expect(entry.initialization?.state).toBe('ready');
      expect(await copyOf(id).readMetadata()).toMatchObject({ cursor: 6, initialized: true, lease: null });
    });

    it('keeps trying while the user waits, and Cancel ends the wait at once', async () => {
      service.fault(PAGES, { status: 503, params: { page: 1 } });
      const controller = new AbortController();
      const retries: string[] = [];
      const started = Date.now();
      const attempt = download((next) => {
        if (next.retrying === undefined) return;
        retries.push(next.retrying);
        if (retries.length === 2) controller.abort();
      }, controller.signal);
      await expect(attempt).rejects.toThrow(DOWNLOAD_STOPPED);
      expect(retries).toEqual(['the service could not answer.', 'the service could not answer.']);
      // Two waits of the back-off (about 1 and 2 s) and no third.
      expect(Date.now() - started).toBeLessThan(6_000);
      expect(onlyEntry()[1].initialization?.state).toBe('downloading');
    });

    it('ends at once on an account reason, as before', async () => {
      service.fault(PAGES, { status: 403, times: 1, params: { page: 1 } });
      const progress: DownloadProgress[] = [];
      await expect(download((next) => progress.push(next))).rejects.toThrow(syncErrorText(new WorkspaceError('forbidden')));
      expect(progress.some((next) => next.retrying !== undefined)).toBe(false);
    });
  });

  describe('a lease held on the copy', () => {
    // The copy the download makes, with its lease taken by `owner` renewed at `renewedAt`.
    async function heldCopy(owner: string, renewedAt: number) {
      service.fault(PAGES, { status: 403, times: 1, params: { page: 1 } });
      await expect(downloadOwnerVault(vault, async () => {}, () => undefined, new AbortController().signal, environment())).rejects.toThrow();
      const store = copyOf(onlyEntry()[0]);
      expect(await acquireNetworkLease(store, owner, renewedAt)).not.toBeNull();
      return store;
    }
    const download = (onProgress: (progress: DownloadProgress) => void = () => undefined) =>
      downloadOwnerVault(vault, async () => {}, onProgress, new AbortController().signal, environment());

    it('by a run that ended before this page started is taken over at once', async () => {
      vi.useFakeTimers({ now: PAGE_STARTED_AT + 1_000, toFake: ['Date'] });
      try {
        await heldCopy('a-run-that-was-killed', PAGE_STARTED_AT - 1);
        const progress: DownloadProgress[] = [];
        await download((next) => progress.push(next));
        expect(progress.some((next) => next.retrying !== undefined)).toBe(false);
        expect(onlyEntry()[1].initialization?.state).toBe('ready');
      } finally {
        vi.useRealTimers();
      }
    });

    it('by a run still renewing it is waited out, and the download then continues', async () => {
      vi.spyOn(Math, 'random').mockReturnValue(0);
      vi.useFakeTimers({ now: PAGE_STARTED_AT + 1_000, toFake: ['Date'] });
      try {
        await heldCopy('a-window-still-at-work', PAGE_STARTED_AT + 500);
        const progress: DownloadProgress[] = [];
        await download((next) => {
          progress.push(next);
          // Its lease runs out while the download waits.
          if (next.retrying !== undefined) vi.setSystemTime(PAGE_STARTED_AT + 500 + LEASE_MS);
        });
        expect(progress.filter((next) => next.retrying !== undefined)).toEqual([
          { loaded: 0, total: null, retrying: 'the workspace is being synced elsewhere.' },
        ]);
        expect(onlyEntry()[1].initialization?.state).toBe('ready');
      } finally {
        vi.useRealTimers();
      }
    });

    it("by a runner of this page answers that another window is downloading it", async () => {
      const other = new SyncRunner({ store: copyOf('unused'), account: fakeSessionAccount('someone') });
      await heldCopy(other.owner, Date.now());
      await expect(download()).rejects.toThrow(DOWNLOAD_BUSY);
    });
  });

  describe('an abandoned download undoes its start of syncing', () => {
    const unfinished = async (intent: 'on' | 'off') => {
      await updateWorkspaceCatalog((catalog) => ({
        ...catalog,
        workspaces: {
          w1: {
            name: 'Team',
            vault: { remote: { id: vault.id, incarnation: vault.incarnation }, memberAccountId: vault.ownerId, syncIntent: intent },
          },
        },
      }));
      const store = copyOf('w1');
      await store.initialize({ binding: { id: vault.id, incarnation: vault.incarnation, accountId: vault.ownerId }, intent });
      return store;
    };
    const download = (onProgress: (progress: DownloadProgress) => void = () => undefined, signal = new AbortController().signal) =>
      downloadOwnerVault(vault, async () => {}, onProgress, signal, environment());

    it.each<[string, (controller: AbortController) => (progress: DownloadProgress) => void, string | RegExp]>([
      ['stopped', (controller) => (progress) => progress.loaded === 1 && controller.abort(), DOWNLOAD_STOPPED],
      [
        'failed',
        () => {
          // A refusal ends the download; a passing fault would be tried again.
          service.fault(PAGES, { status: 403, times: 1, params: { page: 1 } });
          return () => undefined;
        },
        syncErrorText(new WorkspaceError('forbidden')),
      ],
    ])('%s: the intent and repair flag it found come back', async (_case, abandon, text) => {
      const store = await unfinished('off');
      await requestSnapshotRepair(store);
      const { generation } = await store.readMetadata();
      service.fault(PAGES, { delayMs: 300, times: 2 });
      const controller = new AbortController();
      await expect(download(abandon(controller), controller.signal)).rejects.toThrow(text);
      const meta = await store.readMetadata();
      expect(meta).toMatchObject({ intent: 'off', repairRequested: true, lease: null });
      expect(meta.generation).not.toBe(generation);
    });

    it('leaves the sync state alone once it changed after the start', async () => {
      const store = await unfinished('off');
      service.fault(PAGES, { delayMs: 300, times: 2 });
      let fenced: Promise<void> | null = null;
      const fenceOnce = (progress: DownloadProgress) => {
        // A hidden window's fence, say, while the first pages come in.
        if (progress.loaded === 1) fenced ??= fenceNetwork(copyOf('w1'));
      };
      await expect(download(fenceOnce)).rejects.toThrow(/^The download did not finish/);
      await fenced;
      const meta = await store.readMetadata();
      // The fence's generation stands, with the intent the download had set: nothing older was put back over it.
      expect(meta.intent).toBe('on');
      expect(meta.repairRequested ?? false).toBe(false);
    });
  });
});
