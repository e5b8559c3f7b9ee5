// Local writes of a bound workspace in the real app: the flat-v1 store on the
// host's workspace database queues each edit in the outbox. Page script reads
// the queue back through the workspace command, and sqlite3 looks at the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { freshHome, launchApp, sqlite3 } from './harness.mjs';

const paths = freshHome();
const sqliteDir = join(paths.data, 'com.halvane.desktop', 'sqlite');
const databaseFile = (workspace) => join(sqliteDir, `kest_flat_v1_${workspace}.db`);

const WORKSPACE = 'e2e-outbox';
const BINDING = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
const AT = '2026-03-01T10:00:00.000Z';
/** The canonical row, as a snapshot left it. */
const A1 = { id: 'a1', title: 'Draft the plan', done: false, notes: 'first notes', category_id: 'c1' };
const SNAPSHOT_CURSOR = 7;

let app;
async function start() {
  app = await launchApp({ paths });
}
test.before(start);
test.after(() => app?.quit());

/** bucket → key → value, as stored in the file. */
function onDisk(workspace, buckets) {
  const rows = sqlite3(
    databaseFile(workspace),
    `SELECT bucket, key, value FROM workspace_flat_entries WHERE bucket IN (${buckets.map((b) => `'${b}'`).join(', ')}) ORDER BY bucket, key`,
  );
  const found = Object.fromEntries(buckets.map((bucket) => [bucket, {}]));
  for (const { bucket, key, value } of rows) found[bucket][key] = JSON.parse(value);
  return found;
}
const diskCounter = (workspace) => sqlite3(databaseFile(workspace), 'SELECT value FROM workspace_flat_counter')[0].value;

const titleEdit = (id, title) => ({
  byTable: { actions: [{ type: 'upsert', key: 'actions/a1', doc: { ...A1, title } }] },
  mutation: { id, action: 'updateAction', args: { id: 'a1', input: { title }, clientMutatedAt: AT }, clientMutatedAt: AT },
});

// Runs `source` with `store` (a flat-v1 store on the workspace's native
// database), `pending()` (its valid outbox entries) and `read(buckets)`
// (desktop_workspace_read through the transport) in scope; a WorkspaceError
// comes back as {reason}.
function withStore(workspace, source, ...args) {
  return app.executeAsync(
    `
    const [workspace, ...rest] = arguments;
    const { createDesktopWorkspaceBackend, FlatWorkspaceStore, putWrite, pendingEntries } = window.__HALVANE_TEST__;
    const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspace));
    const pending = () => pendingEntries(store);
    const read = async (buckets) => {
      const r = await fetch('ipc://localhost/desktop_workspace_read', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ userId: 'flat_v1_' + workspace, buckets, keys: null }) });
      if (r.status !== 200) throw new Error(await r.text());
      return JSON.parse(await r.text());
    };
    const refusal = (promise) => promise.then((value) => ({ value }), (error) => ({ reason: error.reason, message: String(error) }));
    return await (async (...args) => { ${source} })(...rest);`,
    workspace,
    ...args,
  );
}

test('a bound workspace takes an edit as one queued outbox entry in the native database', async () => {
  const { byTable, mutation } = titleEdit('op-1', 'Draft the plan, then send it');
  const outcome = await withStore(
    WORKSPACE,
    `
    const [binding, row, cursor, byTable, mutation] = args;
    await store.initialize({ binding, initialized: true });
    await store.change([], (_read, meta) => {
      meta.cursor = cursor;
      return [putWrite('records', 'actions/a1', row)];
    });
    const { counter, committed } = await store.write(byTable, mutation);
    return { counter, committed, meta: await store.readMetadata(), read: await read(['outbox', 'records', 'replay']) };`,
    BINDING,
    A1,
    SNAPSHOT_CURSOR,
    byTable,
    mutation,
  );

  const { counter, committed, meta, read } = outcome;
  assert.equal(committed, true);
  const entry = {
    id: 'op-1',
    seq: 1,
    mutation,
    command: { action: 'update_action', identity: 'a1', input: { title: 'Draft the plan, then send it', clientMutatedAt: AT } },
    authored: { at: AT, device: meta.deviceId, counter: 1 },
    patches: [
      {
        table: 'actions',
        key: 'actions/a1',
        type: 'upsert',
        fields: { id: 'a1', title: 'Draft the plan, then send it' },
        create: false,
        restore: false,
      },
    ],
    byTable,
    baseCursor: SNAPSHOT_CURSOR,
    base: { 'actions/a1': A1 },
    revisions: [],
    dependencies: [],
    requiredDependencies: [],
    status: 'queued',
  };
  assert.equal(read.counter, counter, 'write answers the counter of its commit');
  assert.deepEqual(read.buckets.outbox, [{ key: 'op-1', value: entry }]);
  assert.deepEqual(read.buckets.records, [{ key: 'actions/a1', value: A1 }], 'records keep the canonical row');
  assert.equal(read.buckets.replay.length, 1);
  const [replay] = read.buckets.replay;
  assert.equal(replay.key, 'op-1');
  assert.match(replay.value.hash, /^[0-9a-f]{64}$/);
  assert.deepEqual({ ...replay.value, hash: 'h' }, { hash: 'h', actionId: null, operationId: 'op-1' });
  assert.equal(meta.mode, 'bound');
  assert.deepEqual(
    { sequence: meta.sequence, authoredCounter: meta.authoredCounter, pendingCount: meta.pendingCount },
    { sequence: 1, authoredCounter: 1, pendingCount: 1 },
  );

  // The file holds exactly that: one queued entry, the canonical row, the replay record.
  assert.deepEqual(onDisk(WORKSPACE, ['outbox', 'records', 'replay']), {
    outbox: { 'op-1': entry },
    records: { 'actions/a1': A1 },
    replay: { 'op-1': replay.value },
  });
  assert.equal(diskCounter(WORKSPACE), counter);
});

test('a typing burst folds into the queued entry, and the same write made again commits nothing', async () => {
  const second = titleEdit('op-2', 'Draft the plan, then send it today');
  const outcome = await withStore(
    WORKSPACE,
    `
    const [byTable, mutation] = args;
    const first = await store.write(byTable, mutation);
    const again = await store.write(byTable, mutation);
    return { first, again, pending: await pending(), meta: await store.readMetadata() };`,
    second.byTable,
    second.mutation,
  );

  assert.equal(outcome.first.committed, true);
  assert.deepEqual(
    outcome.again,
    { counter: outcome.first.counter, committed: false },
    'the repeat commits nothing and answers the counter unchanged',
  );
  assert.equal(diskCounter(WORKSPACE), outcome.first.counter);
  const disk = onDisk(WORKSPACE, ['outbox', 'replay']);
  assert.deepEqual(Object.keys(disk.outbox), ['op-1'], "still one entry, under the first edit's id");
  const entry = disk.outbox['op-1'];
  assert.deepEqual(outcome.pending, [entry]);
  assert.equal(entry.status, 'queued');
  assert.equal(entry.seq, 2, 'the absorbed entry moved to the end of the queue');
  assert.equal(entry.mutation.id, 'op-1');
  assert.deepEqual(
    entry.patches.map((patch) => patch.fields),
    [{ id: 'a1', title: 'Draft the plan, then send it today' }],
  );
  assert.deepEqual(entry.command.input, { title: 'Draft the plan, then send it today', clientMutatedAt: AT });
  assert.deepEqual(entry.byTable, second.byTable);
  assert.equal(entry.authored.counter, 2);
  assert.deepEqual(Object.keys(disk.replay), ['op-1', 'op-2']);
  assert.equal(disk.replay['op-2'].operationId, 'op-1', 'the replay record names the entry it went into');
  assert.equal(outcome.meta.pendingCount, 1);
});

test('refused writes leave the native database as it was', async (t) => {
  const cases = [
    {
      name: 'rows without an edit in a bound workspace',
      workspace: WORKSPACE,
      initialized: true,
      write: [titleEdit('op-9', 'x').byTable, null],
      reason: 'domain_command_required',
    },
    {
      name: 'an edit before the first snapshot arrived',
      workspace: 'e2e-outbox-new',
      initialized: false,
      write: [titleEdit('op-9', 'x').byTable, titleEdit('op-9', 'x').mutation],
      reason: 'download_required',
    },
  ];
  for (const { name, workspace, initialized, write, reason } of cases) {
    await t.test(name, async () => {
      const before = await withStore(
        workspace,
        `
        const [binding, initialized] = args;
        await store.initialize({ binding, initialized });
        return (await read([])).counter;`,
        BINDING,
        initialized,
      );
      const disk = onDisk(workspace, ['outbox', 'records', 'replay']);
      const outcome = await withStore(
        workspace,
        `
        const [byTable, mutation] = args;
        return refusal(store.write(byTable, mutation));`,
        ...write,
      );
      assert.equal(outcome.reason, reason, outcome.message);
      assert.equal(diskCounter(workspace), before);
      assert.deepEqual(onDisk(workspace, ['outbox', 'records', 'replay']), disk);
    });
  }
});

test('a new app instance on the same folders finds the queued entry', async () => {
  await app.quit();
  await start();
  const pending = await withStore(WORKSPACE, 'return (await pending()).map(({ id, seq, status }) => ({ id, seq, status }));');
  assert.deepEqual(pending, [{ id: 'op-1', seq: 2, status: 'queued' }]);
});
