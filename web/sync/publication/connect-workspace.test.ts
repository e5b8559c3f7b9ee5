// Publication of a local workspace against the service stub, the real
// catalog and the memory workspace database: the vault made of its rows, the
// queued edits moved onto it, and what a restart at each point resends.
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { MutationRecord } from '../../engine/mutation-record';
import type { RowOp } from '../../engine/row-op';
import { FlatWorkspaceStore } from '../../store/flat-workspace-store';
import { pending } from '../../store/outbox/local-write';
import { publication } from '../../store/publication/workspace-publication';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../../testing/fakes/memory-workspace-database';
import { reasonOf } from '../../testing/unit/rejection-of';
import { fakeSessionAccount, type FakeSessionAccount } from '../../testing/unit/session-account-fake';
import { readWorkspaceCatalog, updateWorkspaceCatalog } from '../catalog/workspace-catalog';
import { WorkspaceError } from '../../engine/workspace-error';
import { connectWorkspace, isPublicationRefusal } from './connect-workspace';

const service = await vi.hoisted(async () => (await import('../../testing/unit/service-stub')).startServiceStub());
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
afterAll(() => service.close());

const PUBLISH = 'POST /api/vaults';
const BOOTSTRAP = 'POST /api/vaults/:id/bootstrap';
const AT = '2026-03-01T10:00:00.000Z';

let database: MemoryWorkspaceDatabase;
let account: FakeSessionAccount;
let accountId: string;

beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  database = new MemoryWorkspaceDatabase();
  accountId = service.addAccount({ email: 'ada@example.test' }).id;
  account = fakeSessionAccount(accountId, service.issueAccessToken(accountId, { lifeMs: 3_600_000 }).token);
  vi.spyOn(account, 'stopAwaitingAttach');
  // The entry screen's draft of a synced workspace: its member, no vault yet.
  await updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    workspaces: { w1: { name: 'Home', vault: { memberAccountId: accountId, syncIntent: 'on' }, initialization: { state: 'pending' } } },
  }));
});

/** The copy as a fresh start of the app opens it: a new store over the same database. */
async function copy(rows: [string, Record<string, unknown>][] = []) {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', database));
  await store.initialize({ intent: 'on' });
  for (const [key, doc] of rows) await store.write({ [key.split('/')[0]!]: [{ type: 'upsert', key, doc }] });
  return store;
}

const connect = (store: FlatWorkspaceStore) => connectWorkspace({ store, workspaceId: 'w1', name: 'Home', accountId, account });

const renameHabit = (store: FlatWorkspaceStore, id: string, name: string) => {
  const ops: Record<string, RowOp[]> = { habits: [{ type: 'upsert', key: `habits/${id}`, doc: { id, name } }] };
  const mutation: MutationRecord = { id: crypto.randomUUID(), action: 'updateHabit', args: { id, input: { name } }, clientMutatedAt: AT };
  return store.write(ops, mutation);
};

const staging = async (store: FlatWorkspaceStore) => (await store.database.read(['staging'])).buckets.staging ?? [];

describe('connectWorkspace', () => {
  it('makes a vault of the rows, binds the copy to it with the edits of the meantime on top, and names the vault in the catalog', async () => {
    const store = await copy([
      ['habits/h1', { id: 'h1', name: 'Run' }],
      ['habits/h2', { id: 'h2', name: 'Read' }],
    ]);
    // An edit made while the request is on its way is queued against the published state.
    service.fault(PUBLISH, { delayMs: 300, times: 1 });
    const connecting = connect(store);
    await vi.waitFor(async () => expect((await store.readMetadata()).mode).toBe('publishing'));
    await renameHabit(store, 'h1', 'Walk');
    const binding = await connecting;

    const [sent] = service.requestsTo(PUBLISH);
    const vault = service.publishedVault((sent!.body as { operation_id: string }).operation_id)!;
    expect(vault.vault).toMatchObject({ id: binding.id, ownerId: accountId, name: 'Home' });
    const feed = service.vaultFeed(binding.id);
    expect(feed.rows).toEqual({ 'habits/h1': { id: 'h1', name: 'Run' }, 'habits/h2': { id: 'h2', name: 'Read' } });
    expect(Object.values(feed.revisions).map((revision) => revision.revision)).toEqual([1, 1]);

    expect(await store.readMetadata()).toMatchObject({ mode: 'bound', binding, intent: 'on', cursor: feed.seq, initialized: true });
    const [queued] = await pending(store);
    expect(queued).toMatchObject({ baseCursor: feed.seq, base: { 'habits/h1': { id: 'h1', name: 'Run' } } });
    expect(await publication(store)).toBeNull();
    expect(await staging(store)).toEqual([]);
    expect(readWorkspaceCatalog().workspaces.w1).toMatchObject({
      vault: { remote: { id: binding.id, incarnation: binding.incarnation }, memberAccountId: accountId, syncIntent: 'on' },
      initialization: { state: 'ready' },
    });
    expect(account.stopAwaitingAttach).toHaveBeenCalledTimes(1);

    // Connecting the bound copy again sends nothing and tells the account nothing more.
    await connect(store);
    expect(service.requestsTo(PUBLISH)).toHaveLength(1);
    expect(account.stopAwaitingAttach).toHaveBeenCalledTimes(1);
  });

  it('moves the edits queued meanwhile onto the rows as the service stored them and the revisions its effects report', async () => {
    const draft = { id: 'd1', document: { text: '0' }, revision_id: 'r-local' };
    const store = await copy([
      ['habits/h1', { id: 'h1', name: ' Run ' }],
      ['review_template_drafts/d1', draft],
    ]);
    service.answerPublications({
      normalize: [{ table: 'habits', id: 'h1', fields: { name: 'Run' } }],
      casTransitions: [{ table: 'review_template_drafts', key: 'd1', field: 'revision_id', before: null, after: 'r-moved' }],
    });
    service.fault(PUBLISH, { delayMs: 300, times: 1 });
    const connecting = connect(store);
    await vi.waitFor(async () => expect((await store.readMetadata()).mode).toBe('publishing'));
    await renameHabit(store, 'h1', 'Walk');
    await store.write(
      { review_template_drafts: [{ type: 'upsert', key: 'review_template_drafts/d1', doc: { ...draft, document: { text: '1' } } }] },
      {
        id: crypto.randomUUID(),
        action: 'saveReviewTemplateDraft',
        args: { id: 'd1', input: { document: { text: '1' }, expectedRevision: 'r-local' } },
        clientMutatedAt: AT,
      },
    );
    const binding = await connecting;

    expect(service.vaultFeed(binding.id).rows['habits/h1']).toEqual({ id: 'h1', name: 'Run' });
    const [rename, save] = await pending(store);
    expect(rename!.base).toEqual({ 'habits/h1': { id: 'h1', name: 'Run' } });
    expect(save!.command.input!.expectedRevision).toBe('r-moved');
    expect(save!.base).toEqual({ 'review_template_drafts/d1': { ...draft, revision_id: 'r-moved' } });
  });

  it('after a restart with the job stored and no answer, sends the same operation id again, and the service keeps one vault', async () => {
    service.fault(PUBLISH, { drop: 'after', times: 1 });
    expect(await reasonOf(connect(await copy([['habits/h1', { id: 'h1', name: 'Run' }]])))).toBe('offline');
    expect(service.publicationCount()).toBe(1);

    const restarted = await copy();
    expect((await restarted.readMetadata()).mode).toBe('publishing');
    const binding = await connect(restarted);

    const [first, second] = service.requestsTo(PUBLISH).map((request) => (request.body as { operation_id: string }).operation_id);
    expect(second).toBe(first);
    expect(service.publicationCount()).toBe(1);
    expect(service.vault(binding.id)).toMatchObject({ ownerId: accountId });
    expect((await restarted.readMetadata()).mode).toBe('bound');
  });

  it('after a restart with the result saved, activates without sending the request again', async () => {
    service.fault(BOOTSTRAP, { status: 503, times: 1 });
    const store = await copy([['habits/h1', { id: 'h1', name: 'Run' }]]);
    expect(await reasonOf(connect(store))).toBe('server_error');
    expect((await publication(store))?.result).toMatchObject({ cursor: 1 });

    const restarted = await copy();
    const binding = await connect(restarted);
    expect(service.requestsTo(PUBLISH)).toHaveLength(1);
    expect(await restarted.readMetadata()).toMatchObject({ mode: 'bound', binding, cursor: 1 });
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote).toEqual({ id: binding.id, incarnation: binding.incarnation });
  });

  it.each([
    ['a refusal is kept and answered again without sending', 'vault_already_exists', 'vault_already_exists', 1],
    ['a code that is no refusal is only thrown, and sent again', 'not_a_refusal', undefined, 2],
  ])('%s', async (_case, code, kept, sent) => {
    const store = await copy();
    service.answerPublications({ code });
    const first = (await connect(store).catch((error: unknown) => error)) as WorkspaceError;
    expect([first.reason, isPublicationRefusal(first)]).toEqual([code, kept !== undefined]);
    expect((await publication(store))?.rejected).toBe(kept);

    const second = (await connect(store).catch((error: unknown) => error)) as WorkspaceError;
    expect([second.reason, isPublicationRefusal(second)]).toEqual([code, kept !== undefined]);
    expect(service.requestsTo(PUBLISH)).toHaveLength(sent);
    expect((await store.readMetadata()).mode).toBe('publishing');
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote).toBeUndefined();
  });

  it('stops without another write when its owner ends it while the request is on its way', async () => {
    const store = await copy([['habits/h1', { id: 'h1', name: 'Run' }]]);
    service.fault(PUBLISH, { delayMs: 300, times: 1 });
    const owner = new AbortController();
    const connecting = connectWorkspace({ store, workspaceId: 'w1', name: 'Home', accountId, account, signal: owner.signal });
    await vi.waitFor(() => expect(service.requests.some((request) => request.route === PUBLISH)).toBe(true));
    owner.abort(new WorkspaceError('stale_worker'));
    expect(await reasonOf(connecting)).toBe('stale_worker');
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect((await publication(store))?.result).toBeUndefined();
    expect(readWorkspaceCatalog().workspaces.w1!.vault!.remote).toBeUndefined();
  });

  it('stops without another write when the account changes while the request is on its way', async () => {
    const store = await copy([['habits/h1', { id: 'h1', name: 'Run' }]]);
    service.fault(PUBLISH, { delayMs: 300, times: 1 });
    const connecting = connect(store);
    await vi.waitFor(() => expect(service.requests.some((request) => request.route === PUBLISH)).toBe(true));
    account.switchAccount('someone-else', 'token-2');
    expect(await reasonOf(connecting)).toBe('account_changed');
    expect((await publication(store))?.result).toBeUndefined();
    expect((await store.readMetadata()).mode).toBe('publishing');
  });

  it('finishes a copy bound under a catalog entry that does not name its vault yet', async () => {
    const store = await copy([['habits/h1', { id: 'h1', name: 'Run' }]]);
    const entry = readWorkspaceCatalog().workspaces.w1!;
    // The window closed between the copy's commit and the catalog's: here the entry is away meanwhile.
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, workspaces: {} }));
    const binding = await connect(store);
    expect(account.stopAwaitingAttach).not.toHaveBeenCalled();
    await updateWorkspaceCatalog((catalog) => ({ ...catalog, workspaces: { w1: entry } }));

    await connect(store);
    expect(readWorkspaceCatalog().workspaces.w1).toMatchObject({ vault: { remote: { id: binding.id } }, initialization: { state: 'ready' } });
    expect(service.requestsTo(PUBLISH)).toHaveLength(1);
    expect(account.stopAwaitingAttach).toHaveBeenCalledTimes(1);
  });
});
