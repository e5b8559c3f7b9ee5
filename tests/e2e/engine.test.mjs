// The workspace engine in the real app: a session opens the flat-v1 store on
// the host's workspace database with this window's write journal, and the
// engine's tables show what it holds. Edits survive a restart of the app on
// the same folders, and a write cut off mid-way by a dying process is
// replayed at the next start and lands once. Page script drives the session
// (web/testing/page-hooks/engine-session.ts); sqlite3 looks at the database file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, sqlite3 } from './harness.mjs';

const paths = freshHome();
const databaseFile = (workspace) => join(paths.data, 'com.halvane.desktop', 'sqlite', `kest_flat_v1_${workspace}.db`);

const WORKSPACE = 'e2e-engine';
const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const LIVE_LOCK_PREFIX = 'kest.flat-v1.journal-live.';
const SESSION_KEY = 'kest.flat-v1.journal.session';

// The canonical rows a snapshot left.
const A1 = { id: 'a1', title: 'Draft the plan', done: false, category_id: 'c1' };
const A2 = { id: 'a2', title: 'Book the venue', done: false, category_id: 'c1' };
const T1 = { id: 't1', name: 'urgent' };
const A1_T1 = { action_id: 'a1', tag_id: 't1' };
const SNAPSHOT = { 'actions/a1': A1, 'actions/a2': A2, 'tags/t1': T1, 'action_tags/a1/t1': A1_T1 };

// Edits as a view makes them (the engine's EngineEdit).
const retitle = (row, title) => ({
  action: 'updateAction',
  args: { id: row.id, input: { title } },
  byTable: { actions: [{ type: 'upsert', key: `actions/${row.id}`, doc: { ...row, title } }] },
  inverse: { action: 'updateAction', args: { id: row.id, input: { title: row.title } } },
});
const createAction = (row) => ({
  action: 'createAction',
  args: { id: row.id, input: { title: row.title } },
  byTable: { actions: [{ type: 'upsert', key: `actions/${row.id}`, doc: row }] },
  inverse: { action: 'destroyAction', args: { id: row.id } },
});
// A join row goes by its key alone: the delete's doc carries no more than it.
const untag = (actionId, tagId) => ({
  action: 'removeTagFromAction',
  args: { id: actionId, input: { tagId } },
  byTable: { action_tags: [{ type: 'delete', key: `action_tags/${actionId}/${tagId}`, doc: { id: `${actionId}/${tagId}` } }] },
});

let app;
async function start() {
  app = await launchApp({ paths });
}
// Closed as a user closes it, so the web view's storage is written out as at any ordinary exit.
async function restart() {
  assert.equal(await app.close(), 0, 'the app exits normally');
  await start();
}
// Killed as a crash kills it: nothing of the page runs after this.
async function crashAndStart() {
  process.kill(Number(readFileSync(join(paths.home, 'app.pid'), 'utf8')), 'SIGKILL');
  assert.equal(await app.exitStatus(), 128 + 9, 'the app died of the signal');
  await app.quit();
  await start();
}
test.before(start);
test.after(() => app?.quit());

// Runs `source` with `session` (web/testing/page-hooks/engine-session.ts) and `args` in scope.
function withSession(source, ...args) {
  return app.executeAsync(
    `
    const session = await window.__HALVANE_TEST__.engineSession();
    return await (async (...args) => { ${source} })(...arguments);`,
    ...args,
  );
}

/** bucket → key → value, as stored in the file. */
function onDisk(buckets) {
  const rows = sqlite3(
    databaseFile(WORKSPACE),
    `SELECT bucket, key, value FROM workspace_flat_entries WHERE bucket IN (${buckets.map((b) => `'${b}'`).join(', ')}) ORDER BY bucket, key`,
  );
  const found = Object.fromEntries(buckets.map((bucket) => [bucket, {}]));
  for (const { bucket, key, value } of rows) found[bucket][key] = JSON.parse(value);
  return found;
}
const diskCounter = () => sqlite3(databaseFile(WORKSPACE), 'SELECT value FROM workspace_flat_counter')[0].value;
const outboxByKeys = (outbox) => Object.values(outbox).map((entry) => [entry.patches.map((patch) => patch.key).join(','), entry.status]);

// The journal's window lock, as the web view's lock manager reports it.
const liveLocks = () =>
  app.executeAsync(
    `
  const [prefix, sessionKey] = arguments;
  if (typeof navigator.locks?.query !== 'function') return { available: false };
  const { held = [] } = await navigator.locks.query();
  const live = held.filter((lock) => lock.name.startsWith(prefix)).map(({ name, mode }) => ({ name, mode }));
  return { available: true, session: sessionStorage.getItem(sessionKey), live };`,
    LIVE_LOCK_PREFIX,
    SESSION_KEY,
  );

const EDITED = {
  actions: [{ ...A1, title: 'Draft the plan, then send it' }, A2, { id: 'a3', title: 'Order the chairs' }],
  tags: [T1],
};

test("edits in a bound workspace survive an app restart and hydrate back into the engine's tables", async () => {
  await withSession(
    `
    const [workspace, binding, records] = args;
    await session.seedWorkspace(workspace, { binding, initialized: true, records, cursor: 7 });`,
    WORKSPACE,
    BINDING,
    SNAPSHOT,
  );
  const opened = await withSession('return await session.openEngineSession(args[0]);', WORKSPACE);
  assert.equal(opened.hydrated, true);
  assert.deepEqual(opened.tables, { actions: [A1, A2], tags: [T1], action_tags: [A1_T1] }, 'the first hydration shows the snapshot');
  assert.deepEqual(opened.before.journal, []);

  const edits = [retitle(A1, 'Draft the plan, then send it'), createAction({ id: 'a3', title: 'Order the chairs' }), untag('a1', 't1')];
  const edited = await withSession(
    `
    const [workspace, edits] = args;
    let state;
    for (const edit of edits) state = await session.edit(workspace, edit);
    return state;`,
    WORKSPACE,
    edits,
  );
  assert.deepEqual(edited.tables, EDITED);
  assert.deepEqual(edited.journal, [], 'every entry is dropped once its write landed');

  // A bound workspace keeps records as the service confirmed them and queues the edits.
  const disk = onDisk(['records', 'outbox']);
  assert.deepEqual(disk.records, SNAPSHOT);
  assert.deepEqual(outboxByKeys(disk.outbox).sort(), [
    ['action_tags/a1/t1', 'queued'],
    ['actions/a1', 'queued'],
    ['actions/a3', 'queued'],
  ]);
  const counter = diskCounter();

  await restart();
  const reopened = await withSession('return await session.openEngineSession(args[0]);', WORKSPACE);
  assert.equal(reopened.hydrated, true);
  assert.deepEqual(reopened.tables, EDITED, "the new instance's engine shows the edits");
  assert.deepEqual(reopened.before.journal, []);
  assert.equal(diskCounter(), counter, 'opening wrote nothing');
});

test("the web view's lock manager holds the journal's window lock while the page lives", async () => {
  const locks = await liveLocks();
  assert.equal(locks.available, true, 'navigator.locks is there');
  assert.match(locks.session ?? '', /^[0-9a-f-]{36}$/, 'the journal session id is in session storage');
  assert.deepEqual(locks.live, [{ name: LIVE_LOCK_PREFIX + locks.session, mode: 'shared' }]);
  const probes = await app.executeAsync(
    `
    const [name] = arguments;
    const take = (lockName, mode) => navigator.locks.request(lockName, { mode, ifAvailable: true }, (lock) => lock !== null);
    return {
      exclusive: await take(name, 'exclusive'),
      shared: await take(name, 'shared'),
      other: await take(name + '-other', 'exclusive'),
    };`,
    LIVE_LOCK_PREFIX + locks.session,
  );
  assert.deepEqual(probes, { exclusive: false, shared: true, other: true }, 'held shared: another sharer may join, an exclusive taker may not');
});

test('writes cut off by a dying process are replayed once at the next start and land once', async (t) => {
  // The first write commits and the process dies before its journal entry is
  // dropped; the second was journaled behind it and never reached the store.
  const cut = await withSession(
    `
    const [workspace, edits] = args;
    return await session.editsCutOff(workspace, edits);`,
    WORKSPACE,
    [retitle(A2, 'Book the venue for May'), createAction({ id: 'a4', title: 'Print the programme' })],
  );
  assert.equal(cut.journal.length, 2, 'both writes are still journaled');
  assert.deepEqual(
    cut.tables.actions.map((row) => row.title),
    ['Draft the plan, then send it', 'Book the venue for May', 'Order the chairs', 'Print the programme'],
  );

  const entries = await app.executeAsync('return arguments[0].map((key) => JSON.parse(localStorage.getItem(key)).entry);', cut.journal);
  const [landed, unlanded] = entries;
  const before = onDisk(['outbox', 'replay']);
  assert.ok(before.outbox[landed.id], "the first write's entry is in the outbox under the journal entry's id");
  assert.ok(before.replay[landed.id], 'with its replay record');
  assert.equal(before.outbox[unlanded.id], undefined);
  assert.equal(before.replay[unlanded.id], undefined);
  // The runner had sent the first before the crash: a replay that did not
  // find its replay record would queue it again under a new hash.
  const sent = { ...before.outbox[landed.id], status: 'sent', request: { operation_id: landed.id }, hash: 'b'.repeat(64) };
  await app.executeAsync(
    `
    const [workspace, sent] = arguments;
    const { createDesktopWorkspaceBackend, FlatWorkspaceStore, putWrite } = window.__HALVANE_TEST__;
    const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspace));
    await store.change(['outbox'], () => [putWrite('outbox', sent.id, sent)]);`,
    WORKSPACE,
    sent,
  );
  const { session: deadSession } = await liveLocks();

  await crashAndStart();
  const counter = diskCounter();
  const reopened = await withSession('return await session.openEngineSession(args[0]);', WORKSPACE);
  assert.deepEqual(reopened.before.journal, cut.journal, 'the entries outlived the process');
  assert.deepEqual(reopened.journal, [], 'each replayed entry is dropped');
  assert.equal(diskCounter(), counter + 1, 'one commit: the write that never arrived; the one that did commits nothing');

  const after = onDisk(['outbox', 'replay']);
  assert.deepEqual(after.outbox[landed.id], sent, 'the sent entry is untouched');
  assert.equal(after.outbox[unlanded.id].status, 'queued');
  assert.deepEqual(
    after.outbox[unlanded.id].patches.map((patch) => patch.key),
    ['actions/a4'],
  );
  assert.equal(Object.values(after.outbox).filter((entry) => entry.patches.some((patch) => patch.key === 'actions/a4')).length, 1, 'queued once');
  assert.deepEqual(
    Object.keys(after.replay)
      .filter((key) => key === landed.id || key === unlanded.id)
      .sort(),
    [landed.id, unlanded.id].sort(),
  );
  assert.deepEqual(
    reopened.tables.actions.map((row) => row.title),
    cut.tables.actions.map((row) => row.title),
    'the tables show both edits again',
  );

  const locks = await liveLocks();
  t.diagnostic(`journal session before the restart ${deadSession}, after ${locks.session}`);
  assert.ok(
    !locks.live.some((lock) => lock.name === LIVE_LOCK_PREFIX + deadSession) || locks.session === deadSession,
    "the dead process's window lock went with it",
  );

  // Nothing is left to replay at the start after that.
  await withSession('await session.closeEngineSession(args[0]);', WORKSPACE);
  const again = await withSession('return await session.openEngineSession(args[0]);', WORKSPACE);
  assert.deepEqual(again.before.journal, []);
  assert.equal(diskCounter(), counter + 1);
});
