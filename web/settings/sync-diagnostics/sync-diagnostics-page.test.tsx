// The sync diagnostics page, reached through the settings screen, over a real
// engine on the flat-v1 store and the in-memory workspace database. The sync
// session handle is a stand-in (the session is not what is tested here):
// over the store's own publication functions where the store's part matters.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import type { RowOp } from '../../engine/row-op';
import { SyncContext, type SyncContextValue } from '../../engine/sync-context';
import { Tables } from '../../engine/tables';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { WorkspaceError } from '../../engine/workspace-error';
import { beginBootTrace, traceBootStep } from '../../lib/boot-trace';
import { syncSessionsByEngine, type SyncSessionHandle } from '../../sync';
import { SyncSession } from '../../sync/session/sync-session';
import { fakeSessionAccount } from '../../testing/unit/session-account-fake';
import { putWrite } from '../../store/backend/workspace-backend';
import type { WorkspaceChange, WorkspaceReadResult } from '../../store/backend/workspace-backend';
import { FlatWorkspaceStore, type InitializeOptions } from '../../store/flat-workspace-store';
import { acquireNetworkLease } from '../../store/network-lease';
import { createLocalEngine } from '../../store/projection/local-engine';
import {
  beginPublication,
  cancelPublication,
  publication,
  savePublicationOutcome,
  savePublicationRejection,
  type PublicationJob,
} from '../../store/publication/workspace-publication';
import { isolate } from '../../store/rejections/rejected-writes';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { SettingsScreen } from '../settings-screen';
import {
  KEEP_LOCAL,
  KEEP_LOCAL_FAILED,
  KEPT_LOCAL,
  KEPT_LOCAL_NOT_CAUGHT_UP,
  NOT_PUBLISHING,
  PUBLICATION_DAMAGED,
  PUBLICATION_REFUSED,
  PUBLICATION_UNCHECKED,
  PUBLISHING,
} from './publication-section';
import type { PublicationOwner, PublicationStatus } from '../../sync';
import { FORGET_FAILED, NO_REJECTED_WRITES, REJECTED_READ_FAILED } from './rejected-writes-section';

const AT = '2026-03-01T10:00:00.000Z';
const T0 = 1_750_000_000_000;
const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
/** The host's own text for a failing disk: the page must say what it means. */
const DISK_FAILURE = 'disk I/O error';

/** Operation ids in UUID form whose first characters differ, as random ones do. */
const op = (letter: string) => `${letter}0000000-0000-4000-8000-000000000000`;
const upsert = (key: string, doc: Record<string, unknown>): Record<string, RowOp[]> => ({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc }] });
const edit = (id: string, action: string, args: MutationRecord['args']): MutationRecord => ({ id, action, args, clientMutatedAt: AT });

/** The host's database, whose reads or commits can be made to fail as a failing disk makes them. */
class HostDatabase extends MemoryWorkspaceDatabase {
  failing: 'read' | 'commit' | null = null;

  override workspaceRead(userId: string, buckets: readonly string[], keys?: readonly string[] | null): Promise<WorkspaceReadResult> {
    if (this.failing === 'read') return Promise.reject(DISK_FAILURE);
    return super.workspaceRead(userId, buckets, keys);
  }

  override workspaceCommit(userId: string, change: WorkspaceChange): Promise<{ counter: number }> {
    if (this.failing === 'commit') return Promise.reject(DISK_FAILURE);
    return super.workspaceCommit(userId, change);
  }
}

async function openWorkspace(options: InitializeOptions = {}) {
  const database = new HostDatabase();
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  await store.initialize(options);
  const engine = await createLocalEngine('w1', store, new Tables(), false);
  return { database, store, engine };
}

/** The settings screen of the workspace, on its sync diagnostics page. */
function showDiagnostics(engine: WorkspaceEngine) {
  const session = { workspaceId: 'w1', name: 'Home', root: engine.root, engine, mode: 'local', bound: engine.bound } as SyncContextValue;
  const shown = render(
    <SyncContext.Provider value={session}>
      <SettingsScreen onClose={() => {}} />
    </SyncContext.Provider>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'Sync diagnostics' }));
  return shown;
}

const region = (name: string) => screen.getByRole('region', { name });

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the start-up steps', () => {
  const rowsShown = () =>
    within(region('Start-up steps'))
      .getAllByRole('row')
      .slice(1)
      .map((row) =>
        within(row)
          .getAllByRole('cell')
          .map((cell) => cell.textContent),
      );

  it('show this start-up or the previous one, each step with its time, repeats and detail, read again every second until the page goes', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(T0);
    beginBootTrace();
    traceBootStep('open:threw', { reason: 'x'.repeat(400) });
    beginBootTrace();
    vi.setSystemTime(T0 + 40);
    // A run reaches storage every 25 repeats: the page shows what was stored.
    for (let beat = 0; beat < 25; beat++) traceBootStep('alive');
    const { engine } = await openWorkspace();
    const shown = showDiagnostics(engine);

    const trace = region('Start-up steps');
    expect(within(trace).getByRole('radio', { name: 'This start-up' })).toHaveProperty('checked', true);
    expect(within(trace).getByRole('table', { name: 'Steps of this start-up' })).toBeTruthy();
    const [start, alive] = rowsShown();
    expect(start!.slice(0, 3)).toEqual(['boot:start', '0', '1']);
    expect(JSON.parse(start![3]!)).toMatchObject({ boot: 2, at: new Date(T0).toISOString() });
    expect(alive).toEqual(['alive', '40', '25', '']);

    fireEvent.click(within(trace).getByRole('radio', { name: 'Previous start-up' }));
    const previous = rowsShown();
    expect(previous.map((row) => row[0])).toEqual(['boot:start', 'open:threw']);
    // A long detail is cut, not the row.
    expect(previous[1]![3]).toBe(`${`{"reason":"${'x'.repeat(400)}"}`.slice(0, 160)}…`);

    fireEvent.click(within(trace).getByRole('radio', { name: 'This start-up' }));
    act(() => vi.advanceTimersByTime(500));
    traceBootStep('workspace:opened', { readOnly: false });
    expect(rowsShown()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(500));
    expect(rowsShown()[2]).toEqual(['workspace:opened', '540', '1', '{"readOnly":false}']);

    // The real store tells of its changes, so the re-reading of the traces is the page's one timer.
    expect(vi.getTimerCount()).toBe(1);
    shown.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('say plainly when a start-up kept no steps', async () => {
    const { engine } = await openWorkspace();
    showDiagnostics(engine);
    fireEvent.click(within(region('Start-up steps')).getByRole('radio', { name: 'Previous start-up' }));
    expect(within(region('Start-up steps')).getByText('No steps were kept from the previous start-up.')).toBeTruthy();
  });
});

describe('the rejected writes', () => {
  /** A bound copy whose first edit the account rejected, taking the one that requires it along. */
  async function rejectedWorkspace() {
    const opened = await openWorkspace({ binding: BINDING, intent: 'on', initialized: true });
    const { store } = opened;
    const token = (await acquireNetworkLease(store, 'runner', T0))!;
    store.view = { cursor: 0, rows: new Map(), revisions: new Map(), visibleIds: new Set() };
    await store.write(upsert('people/p1', { id: 'p1' }), edit(op('a'), 'createPerson', { id: 'p1', input: {} }));
    await store.write(upsert('goals/g1', { id: 'g1', person_id: 'p1' }), edit(op('b'), 'createGoal', { id: 'g1', input: { personId: 'p1' } }));
    await isolate(store, op('a'), 'action_rejected', token);
    return { ...opened, token };
  }

  const list = () => within(region('Rejected writes')).getByRole('list', { name: 'Rejected writes' });
  const rowsShown = () =>
    within(list())
      .getAllByRole('listitem')
      .map((row) => [row.querySelector('p')!.textContent, row.textContent!.match(/Reason: (\S+?)Operation/)?.[1]]);
  const forgetButton = (action: string, letter: string) =>
    screen.getByRole('button', { name: `Forget rejected ${action}, operation ${letter}0000000` });
  const storedIds = async (store: FlatWorkspaceStore) => (await store.database.read(['rejected'])).buckets.rejected!.map((entry) => entry.key);

  it('are listed with their operation and reason, forgotten one by one in the store, and follow the store while shown', async () => {
    const { store, engine, token } = await rejectedWorkspace();
    showDiagnostics(engine);

    await waitFor(() =>
      expect(rowsShown()).toEqual([
        ['createPerson', 'action_rejected'],
        ['createGoal', 'dependency_not_applied'],
      ]),
    );

    fireEvent.click(forgetButton('createPerson', 'a'));
    await waitFor(() => expect(rowsShown()).toEqual([['createGoal', 'dependency_not_applied']]));
    expect(await storedIds(store)).toEqual([op('b')]);
    // The keyboard stays in the list: on the row that took the forgotten one's place.
    expect(document.activeElement).toBe(forgetButton('createGoal', 'b'));

    // A rejection made while the page shows is listed without asking.
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Run' }), edit(op('c'), 'updateHabit', { id: 'h1', input: { name: 'Run' } }));
    await isolate(store, op('c'), 'invalid_input', token);
    await waitFor(() => expect(rowsShown().map(([action]) => action)).toEqual(['createGoal', 'updateHabit']));

    fireEvent.click(forgetButton('updateHabit', 'c'));
    await waitFor(() => expect(rowsShown()).toHaveLength(1));
    expect(document.activeElement).toBe(forgetButton('createGoal', 'b'));
    fireEvent.click(forgetButton('createGoal', 'b'));
    await waitFor(() => expect(within(region('Rejected writes')).getByText(NO_REJECTED_WRITES)).toBeTruthy());
    expect(await storedIds(store)).toEqual([]);
    expect(document.activeElement).toBe(screen.getByRole('heading', { name: 'Rejected writes' }));
  });

  it('keeps the keyboard in the list when the store change is noticed before the forget ends', async () => {
    const { engine } = await rejectedWorkspace();
    const { storage } = engine;
    const forgetDiscarded = storage.forgetDiscarded.bind(storage);
    // The list follows the store: its read without the row may show before the forget itself has ended.
    storage.forgetDiscarded = async (id: string) => {
      await forgetDiscarded(id);
      await waitFor(() => expect(rowsShown()).toHaveLength(1));
    };
    showDiagnostics(engine);
    await waitFor(() => expect(rowsShown()).toHaveLength(2));

    fireEvent.click(forgetButton('createPerson', 'a'));
    await waitFor(() => expect(rowsShown()).toHaveLength(1));
    expect(document.activeElement).toBe(forgetButton('createGoal', 'b'));
  });

  it('that cannot be read or forgotten say so, and what was there stays', async () => {
    const { store, engine, database } = await rejectedWorkspace();
    showDiagnostics(engine);
    await waitFor(() => expect(rowsShown()).toHaveLength(2));

    database.failing = 'commit';
    fireEvent.click(forgetButton('createPerson', 'a'));
    const forgetAlert = await within(region('Rejected writes')).findByRole('alert');
    expect(forgetAlert.textContent).toMatch(new RegExp(`^${escaped(FORGET_FAILED)} .*could not be opened or written`));
    expect(forgetButton('createPerson', 'a')).toHaveProperty('disabled', false);
    expect(rowsShown()).toHaveLength(2);
    database.failing = null;
    expect(await storedIds(store)).toEqual([op('a'), op('b')]);

    // Chosen again, the page reads afresh; the disk now fails that read.
    database.failing = 'read';
    fireEvent.click(screen.getByRole('button', { name: 'General' }));
    fireEvent.click(screen.getByRole('button', { name: 'Sync diagnostics' }));
    const readAlert = await within(region('Rejected writes')).findByRole('alert');
    expect(readAlert.textContent).toMatch(new RegExp(`^${escaped(REJECTED_READ_FAILED)} `));
    expect(within(region('Rejected writes')).queryByText('Reading the rejected writes…')).toBeNull();
  });
});

describe('the publication', () => {
  const JOB: PublicationJob = {
    id: 'op-1',
    request: {
      protocol: 4,
      cutoverId: 'flat-sync-2026-10-15',
      operation_id: 'op-1',
      name: 'Home',
      snapshot: { format: 'halvane-snapshot', version: 2, workspaceId: 'w1', data: {} },
    },
    sourceRows: {},
    accountId: 'account-1',
    generation: 'g-1',
  };

  /** A stand-in session handle answering the job; its cancellation is the test's. */
  function standIn(engine: WorkspaceEngine, job: () => Promise<PublicationJob | null>, cancel: () => Promise<void> = async () => {}) {
    const handle = {
      refresh: vi.fn(async () => {}),
      disconnect: vi.fn(async () => {}),
      redownload: vi.fn(async () => {}),
      publication: vi.fn(job),
      publicationDamaged: vi.fn(async () => false),
      publicationUnchecked: vi.fn(() => false),
      onPublicationChange: vi.fn(() => () => undefined),
      cancelPublication: vi.fn(cancel),
    } satisfies SyncSessionHandle;
    syncSessionsByEngine.set(engine, handle);
    return handle;
  }

  const section = () => region('Publication');
  const keepLocal = () => within(section()).queryByRole('button', { name: KEEP_LOCAL }) as HTMLButtonElement | null;

  it.each([
    ['no sync session', undefined, NOT_PUBLISHING, false],
    ['no job', null, NOT_PUBLISHING, false],
    ['a job without an answer', JOB, PUBLISHING, false],
    ['a refused job', { ...JOB, rejected: 'vault_limit_reached' }, PUBLICATION_REFUSED, true],
    [
      'a refused job with an answer',
      { ...JOB, rejected: 'vault_limit_reached', result: { id: 'vault-1', incarnation: 'inc-1', cursor: 0 } },
      PUBLISHING,
      false,
    ],
  ] as const)('with %s says so, and offers to keep the workspace local only for a refusal', async (_case, job, text, offered) => {
    const { engine } = await openWorkspace();
    if (job !== undefined) standIn(engine, async () => job);
    showDiagnostics(engine);
    expect(await within(section()).findByText(text)).toBeTruthy();
    expect(keepLocal() !== null).toBe(offered);
    // The account's reason is shown as it is, for whoever diagnoses it.
    expect(within(section()).queryByText('vault_limit_reached') !== null).toBe(offered);
  });

  it('keeps a refused workspace local with its edits, through the store', async () => {
    const { store, engine } = await openWorkspace();
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Run' }));
    const request = await beginPublication(store, 'w1', 'account-1', 'Home');
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    await savePublicationRejection(store, 'vault_limit_reached', request.operation_id);
    standIn(
      engine,
      () => publication(store),
      () => cancelPublication(store),
    );
    showDiagnostics(engine);

    fireEvent.click(await within(section()).findByRole('button', { name: KEEP_LOCAL }));
    expect(await within(section()).findByText(KEPT_LOCAL)).toBeTruthy();
    expect(keepLocal()).toBeNull();
    expect(await store.readMetadata()).toMatchObject({ mode: 'local', binding: null });
    expect(await publication(store)).toBeNull();
    const records = (await store.database.read(['records'])).buckets.records!;
    expect(records).toEqual([{ key: 'habits/h1', value: { id: 'h1', name: 'Walk' } }]);
  });

  it('with a damaged job says nobody can tell where it went, and keeping it local puts every queued edit in the records', async () => {
    const { store, engine } = await openWorkspace();
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Run' }));
    await beginPublication(store, 'w1', 'account-1', 'Home');
    await store.change(['jobs'], () => [putWrite('jobs', 'publication', { id: 42, request: 'cut off' })]);
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    await store.write(upsert('habits/h2', { id: 'h2', name: 'Swim' }), edit(op('b'), 'createHabit', { input: { id: 'h2', name: 'Swim' } }));
    // The session itself: it tells the damaged job from a refused one and takes the right way back.
    const session = new SyncSession({ workspaceId: 'w1', store, engine, account: fakeSessionAccount(null), publications: null });
    syncSessionsByEngine.set(engine, session);
    showDiagnostics(engine);

    expect(await within(section()).findByText(PUBLICATION_DAMAGED)).toBeTruthy();
    expect(within(section()).getByText(/a copy that did reach your account stays there as a workspace of its own/)).toBeTruthy();
    fireEvent.click(keepLocal()!);
    expect(await within(section()).findByText(KEPT_LOCAL)).toBeTruthy();
    expect(await store.readMetadata()).toMatchObject({ mode: 'local', binding: null, intent: 'off' });
    const { buckets } = await store.database.read(['records', 'outbox', 'jobs']);
    expect(buckets.records).toEqual([
      { key: 'habits/h1', value: { id: 'h1', name: 'Walk' } },
      { key: 'habits/h2', value: { id: 'h2', name: 'Swim' } },
    ]);
    expect(buckets.outbox ?? []).toEqual([]);
    expect(buckets.jobs ?? []).toEqual([]);
  });

  it('with a publication given up unchecked says the account’s copy could not be checked, and keeping it local keeps the edits', async () => {
    const { store, engine } = await openWorkspace();
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Run' }));
    const request = await beginPublication(store, 'w1', 'account-1', 'Home');
    await store.write(upsert('habits/h1', { id: 'h1', name: 'Walk' }), edit(op('a'), 'updateHabit', { id: 'h1', input: { name: 'Walk' } }));
    // The account made the vault: a refusal's way back refuses this job, which has an answer.
    await savePublicationOutcome(store, { id: 'vault-1', incarnation: 'inc-1', cursor: 0 } as never, request.operation_id);
    let status: PublicationStatus | null = 'retrying';
    const listeners = new Set<() => void>();
    const owner: PublicationOwner = {
      publish: vi.fn(),
      attach: () => () => undefined,
      status: () => status,
      subscribe: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    };
    const session = new SyncSession({ workspaceId: 'w1', store, engine, account: fakeSessionAccount(null), publications: owner });
    syncSessionsByEngine.set(engine, session);
    showDiagnostics(engine);
    expect(await within(section()).findByText(PUBLISHING)).toBeTruthy();
    expect(keepLocal()).toBeNull();

    // The owner gives it up: the page follows its news, not only the store's.
    status = 'unchecked';
    await act(async () => listeners.forEach((listener) => listener()));
    expect(await within(section()).findByText(PUBLICATION_UNCHECKED)).toBeTruthy();
    expect(within(section()).getByText(/the account’s copy stays there as a workspace of its own/)).toBeTruthy();
    fireEvent.click(keepLocal()!);
    expect(await within(section()).findByText(KEPT_LOCAL)).toBeTruthy();
    expect(await store.readMetadata()).toMatchObject({ mode: 'local', binding: null, intent: 'off' });
    const { buckets } = await store.database.read(['records', 'outbox', 'jobs']);
    expect(buckets.records).toEqual([{ key: 'habits/h1', value: { id: 'h1', name: 'Walk' } }]);
    expect(buckets.outbox ?? []).toEqual([]);
    expect(buckets.jobs ?? []).toEqual([]);
  });

  it('runs one cancellation at a time, the button disabled meanwhile', async () => {
    const { store, engine } = await openWorkspace();
    let job: PublicationJob | null = { ...JOB, rejected: 'vault_limit_reached' };
    let finish!: () => void;
    const handle = standIn(
      engine,
      async () => job,
      () => new Promise<void>((resolve) => (finish = resolve)),
    );
    showDiagnostics(engine);
    fireEvent.click(await within(section()).findByRole('button', { name: KEEP_LOCAL }));

    expect(keepLocal()!.disabled).toBe(true);
    expect(within(section()).getByRole('status').textContent).toBe('Keeping the workspace local…');
    // The store's notice of the change comes before the cancellation is done: the refusal stays shown till then.
    job = null;
    await act(async () => store.notify());
    await waitFor(() => expect(handle.publication).toHaveBeenCalledTimes(2));
    expect(keepLocal()!.disabled).toBe(true);
    fireEvent.click(keepLocal()!);
    await act(async () => finish());
    expect(within(section()).getByText(KEPT_LOCAL)).toBeTruthy();
    expect(handle.cancelPublication).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the job is still there: nothing was changed', true, `${KEEP_LOCAL_FAILED} Another window changed this workspace`, true],
    ['the job is gone: the store kept it, what followed failed', false, `${KEPT_LOCAL_NOT_CAUGHT_UP} Another window changed this workspace`, false],
  ] as const)('says what a failed cancellation left when %s', async (_case, jobLeft, sentence, offeredAgain) => {
    const { engine } = await openWorkspace();
    let job: PublicationJob | null = { ...JOB, rejected: 'vault_limit_reached' };
    standIn(
      engine,
      async () => job,
      async () => {
        if (!jobLeft) job = null;
        throw new WorkspaceError('workspace_conflict');
      },
    );
    showDiagnostics(engine);
    fireEvent.click(await within(section()).findByRole('button', { name: KEEP_LOCAL }));

    const alert = await within(section()).findByRole('alert');
    expect(alert.textContent!.startsWith(sentence)).toBe(true);
    // The catalog entry is written before the store: what is said is what was kept, never that nothing changed.
    if (jobLeft) expect(alert.textContent).toMatch(/^The workspace could not be kept local\. Its edits are kept on this device, still queued/);
    expect(within(section()).queryByText(KEPT_LOCAL) === null).toBe(offeredAgain);
    expect(keepLocal()?.disabled ?? null).toBe(offeredAgain ? false : null);
  });
});

const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
