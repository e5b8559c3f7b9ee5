// The flat-v1 store on the host's workspace database: the backend contract
// suite against the native backend, and stores racing on one database.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, sqlite3 } from './harness.mjs';

const paths = freshHome();
const sqliteDir = join(paths.data, 'com.halvane.desktop', 'sqlite');

let app;
async function start() {
  app = await launchApp({ paths });
}
test.before(start);
test.after(() => app?.quit());

test('the backend contract suite passes against the native backend', async (t) => {
  const { names, results } = await app.executeAsync(`
    const hooks = window.__HALVANE_TEST__;
    return { names: hooks.workspaceContractCases, results: await hooks.runNativeWorkspaceBackendContract() };`);
  assert.ok(names.length > 0);
  assert.deepEqual(
    results.map((result) => result.name),
    names,
    'every case ran, in order',
  );
  // One line per case in the report, with the page's reason for a failure.
  for (const result of results) {
    await t.test(result.name, () => assert.ok(result.passed, result.error));
  }
  // Each case destroys its workspace: the native delete removed the real files.
  const left = existsSync(sqliteDir) ? readdirSync(sqliteDir).filter((name) => name.startsWith('kest_flat_v1_contract-')) : [];
  assert.deepEqual(left, []);
});

const RACE_WORKSPACE = 'e2e-race';
const CHANGES_PER_STORE = 25;

test('two stores on one workspace database commit concurrently and both keep their writes', async () => {
  const outcome = await app.executeAsync(
    `
    const [workspace, perStore] = arguments;
    const { createDesktopWorkspaceBackend, FlatWorkspaceStore, putWrite } = window.__HALVANE_TEST__;
    const stores = [
      new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspace)),
      new FlatWorkspaceStore(await createDesktopWorkspaceBackend(workspace)),
    ];
    await stores[0].initialize();
    await stores[1].initialize();
    const computes = [0, 0];
    const counters = [[], []];
    await Promise.all(stores.map(async (store, which) => {
      for (let i = 0; i < perStore; i++) {
        counters[which].push(await store.change(['records'], (read) => {
          computes[which] += 1;
          // Counts what it reads, so a retry computes from the fresh state.
          const seen = read.buckets.records.length;
          return [putWrite('records', 'store' + which + '/' + String(i).padStart(3, '0'), { which, i, seen })];
        }));
      }
    }));
    const read = await stores[0].database.read(['records']);
    const meta = await stores[1].readMetadata();
    return { computes, counters, keys: read.buckets.records.map((entry) => entry.key), records: read.buckets.records, counter: read.counter, meta };`,
    RACE_WORKSPACE,
    CHANGES_PER_STORE,
  );

  const commits = 1 + 2 * CHANGES_PER_STORE; // initialize, then every change
  const expectedKeys = [0, 1]
    .flatMap((which) => Array.from({ length: CHANGES_PER_STORE }, (_, i) => `store${which}/${String(i).padStart(3, '0')}`))
    .sort();
  assert.deepEqual(outcome.keys, expectedKeys, 'both stores have all their writes');
  assert.equal(outcome.counter, commits, 'the counter equals the number of commits');
  const total = outcome.computes[0] + outcome.computes[1];
  assert.ok(total > 2 * CHANGES_PER_STORE, `conflicts were retried: ${total} computes for ${2 * CHANGES_PER_STORE} changes`);
  // Every change answered a counter of its own, and each store's rise.
  const all = [...outcome.counters[0], ...outcome.counters[1]].sort((a, b) => a - b);
  assert.deepEqual(
    all,
    Array.from({ length: 2 * CHANGES_PER_STORE }, (_, i) => i + 2),
  );
  for (const list of outcome.counters)
    assert.deepEqual(
      list,
      [...list].sort((a, b) => a - b),
    );
  // Every committed write was computed from the read just before its commit:
  // each saw one more record than the one before, none a stale count.
  assert.deepEqual(
    outcome.records.map(({ value }) => value.seen).sort((a, b) => a - b),
    Array.from({ length: 2 * CHANGES_PER_STORE }, (_, i) => i),
  );
  assert.equal(outcome.meta.counter, commits);
  assert.equal(outcome.meta.projectionCounter, commits);

  const file = join(sqliteDir, `kest_flat_v1_${RACE_WORKSPACE}.db`);
  assert.deepEqual(sqlite3(file, 'SELECT value FROM workspace_flat_counter'), [{ value: commits }]);
  assert.deepEqual(sqlite3(file, "SELECT count(*) AS n FROM workspace_flat_entries WHERE bucket = 'records'"), [{ n: 2 * CHANGES_PER_STORE }]);
});

test('a new app instance on the same folders reads what the stores committed', async () => {
  await app.quit();
  await start();
  const read = await app.executeAsync(
    `
    const { createDesktopWorkspaceBackend, FlatWorkspaceStore } = window.__HALVANE_TEST__;
    const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend(arguments[0]));
    const meta = await store.readMetadata();
    const records = await store.database.readKeys('records', ['store1/000', 'store0/024']);
    return { counter: meta.counter, format: meta.format, keys: records.buckets.records.map((entry) => entry.key) };`,
    RACE_WORKSPACE,
  );
  assert.deepEqual(read, { counter: 1 + 2 * CHANGES_PER_STORE, format: 'flat-v1', keys: ['store1/000', 'store0/024'] });
});
