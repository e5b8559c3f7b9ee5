// The storage commands in the real app: page script reaches real SQLite files
// in the data folder, through the transport and through desktopBridge(), and
// an independent sqlite3 looks at what they left on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, sqlite3 } from './harness.mjs';

const paths = freshHome();
const sqliteDir = join(paths.data, 'com.halvane.desktop', 'sqlite');
const databaseFile = (id) => join(sqliteDir, `kest_${id}.db`);
const COMPANIONS = ['', '.bak', '-wal', '-shm', '-journal', '.bak-wal', '.bak-shm', '.bak-journal'];

let app;
test.before(async () => {
  app = await launchApp({ paths });
});
test.after(() => app?.quit());

// Our own look at a file, beside the app's connections: rows as JSON.
// The answer's body as the host wrote it, so member order is checked too.
function invokeText(name, args) {
  return app.executeAsync(
    `const [name, args] = arguments;
     const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
       method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
     return { status: r.status, text: await r.text() };`,
    name,
    args,
  );
}

// Runs `source` with `bridge` (the page's desktopBridge()) in scope; a
// rejection comes back as {rejected: value, type} so its plain string shows.
function withBridge(source, ...args) {
  return app.executeAsync(
    `const bridge = await window.__HALVANE_TEST__.desktopBridge();
     const settle = (promise) => promise.then((value) => ({ value }), (rejected) => ({ rejected, type: typeof rejected }));
     ${source}`,
    ...args,
  );
}

const filesOf = (id) =>
  (existsSync(sqliteDir) ? readdirSync(sqliteDir) : []).filter((name) => COMPANIONS.some((suffix) => name === `kest_${id}.db${suffix}`)).sort();

test('page script commits and reads a workspace database through the transport', async () => {
  const id = 'flat_v1_e2e_w1';
  assert.deepEqual(await invokeText('desktop_workspace_read', { userId: id, buckets: ['meta'], keys: null }), {
    status: 200,
    text: '{"buckets":{"meta":[]},"counter":0}',
  });
  assert.ok(existsSync(databaseFile(id)), 'the first read makes the file');

  const writes = [
    { bucket: 'records', key: 'task/b', value: { z: 1, a: [1, 'x'], m: { y: null, b: true } } },
    { bucket: 'records', key: 'task/a', value: 'plain "text"' },
    { bucket: 'meta', key: 'workspace', value: { format: 'flat-v1' } },
    { bucket: 'outbox', key: 'gone', value: 1 },
    { bucket: 'outbox', key: 'gone', delete: true },
  ];
  assert.deepEqual(await invokeText('desktop_workspace_commit', { userId: id, expectedCounter: 0, writes }), { status: 200, text: '{"counter":1}' });

  assert.deepEqual(await invokeText('desktop_workspace_read', { userId: id, buckets: ['records', 'outbox', 'meta'], keys: null }), {
    status: 200,
    text:
      '{"buckets":{"meta":[{"key":"workspace","value":{"format":"flat-v1"}}],"outbox":[],' +
      '"records":[{"key":"task/a","value":"plain \\"text\\""},{"key":"task/b","value":{"a":[1,"x"],"m":{"b":true,"y":null},"z":1}}]},"counter":1}',
  });
  assert.deepEqual(await invokeText('desktop_workspace_read', { userId: id, buckets: ['records'], keys: ['task/b', 'missing', 'task/a'] }), {
    status: 200,
    text: '{"buckets":{"records":[{"key":"task/b","value":{"a":[1,"x"],"m":{"b":true,"y":null},"z":1}},{"key":"task/a","value":"plain \\"text\\""}]},"counter":1}',
  });

  // A stale commit is refused with exactly the text the interface matches,
  // before its writes are looked at, and changes nothing.
  for (const stale of [[{ bucket: 'records', key: 'task/a', value: 'stale' }], [{ bucket: 'not-a-bucket', key: 'x', value: 1 }], []]) {
    assert.deepEqual(
      await app.invoke('desktop_workspace_commit', { userId: id, expectedCounter: 0, writes: stale }),
      { ok: false, status: 400, error: 'workspace_conflict' },
      JSON.stringify(stale),
    );
  }
  assert.deepEqual(
    await app.invoke('desktop_workspace_commit', { userId: id, expectedCounter: 5, writes: [] }),
    { ok: false, status: 400, error: 'workspace_conflict' },
    'a counter ahead of the database',
  );

  // What the file holds: compact values with members in byte order, the counter.
  assert.deepEqual(sqlite3(databaseFile(id), 'SELECT bucket, key, value FROM workspace_flat_entries ORDER BY bucket, key'), [
    { bucket: 'meta', key: 'workspace', value: '{"format":"flat-v1"}' },
    { bucket: 'records', key: 'task/a', value: '"plain \\"text\\""' },
    { bucket: 'records', key: 'task/b', value: '{"a":[1,"x"],"m":{"b":true,"y":null},"z":1}' },
  ]);
  assert.deepEqual(sqlite3(databaseFile(id), 'SELECT singleton, value FROM workspace_flat_counter'), [{ singleton: 1, value: 1 }]);

  // Ids outside the namespace touch nothing.
  assert.deepEqual(await app.invoke('desktop_workspace_read', { userId: 'FLAT_V1_e2e', buckets: [], keys: null }), {
    ok: false,
    status: 400,
    error: 'flat workspace namespace required',
  });
  assert.deepEqual(filesOf('FLAT_V1_e2e'), []);
});

test('backup, a change, restore: the change is gone', async () => {
  // A database of the generic commands.
  const id = 'e2e_backup';
  assert.deepEqual(await app.invoke('desktop_sqlite_backup', { userId: id }), { ok: true, status: 200, value: null });
  assert.deepEqual(filesOf(id), [], 'no database, no backup');
  assert.deepEqual(
    await app.invoke('desktop_sqlite_exec', { userId: id, sql: "CREATE TABLE t(n INTEGER, s TEXT); INSERT INTO t VALUES (1, 'kept');" }),
    { ok: true, status: 200, value: null },
  );
  assert.deepEqual(await app.invoke('desktop_sqlite_restore', { userId: id }), { ok: true, status: 200, value: null }, 'no backup yet');
  assert.deepEqual((await app.invoke('desktop_sqlite_all', { userId: id, sql: 'SELECT n, s FROM t', args: [] })).value, [{ n: 1, s: 'kept' }]);

  assert.deepEqual(await app.invoke('desktop_sqlite_backup', { userId: id }), { ok: true, status: 200, value: null });
  assert.ok(existsSync(databaseFile(id) + '.bak'));
  assert.deepEqual(sqlite3(databaseFile(id) + '.bak', 'SELECT n, s FROM t'), [{ n: 1, s: 'kept' }]);
  assert.deepEqual(await app.invoke('desktop_sqlite_run', { userId: id, sql: "INSERT INTO t VALUES (2, 'the change')", args: [] }), {
    ok: true,
    status: 200,
    value: 1,
  });
  assert.deepEqual(await app.invoke('desktop_sqlite_exec', { userId: id, sql: 'CREATE TABLE later(x)' }), { ok: true, status: 200, value: null });
  assert.equal((await app.invoke('desktop_sqlite_all', { userId: id, sql: 'SELECT n FROM t', args: [] })).value.length, 2);

  assert.deepEqual(await app.invoke('desktop_sqlite_restore', { userId: id }), { ok: true, status: 200, value: null });
  assert.deepEqual((await app.invoke('desktop_sqlite_all', { userId: id, sql: 'SELECT n, s FROM t', args: [] })).value, [{ n: 1, s: 'kept' }]);
  assert.deepEqual(
    (await app.invoke('desktop_sqlite_all', { userId: id, sql: "SELECT name FROM sqlite_master WHERE name = 'later'", args: [] })).value,
    [],
  );
  assert.deepEqual(sqlite3(databaseFile(id), 'SELECT n, s FROM t'), [{ n: 1, s: 'kept' }]);

  // A workspace database: the counter goes back with its entries.
  const workspace = 'flat_v1_e2e_backup';
  const commit = (expectedCounter, writes) => app.invoke('desktop_workspace_commit', { userId: workspace, expectedCounter, writes });
  assert.deepEqual((await commit(0, [{ bucket: 'records', key: 'a', value: 1 }])).value, { counter: 1 });
  assert.deepEqual(await app.invoke('desktop_sqlite_backup', { userId: workspace }), { ok: true, status: 200, value: null });
  assert.deepEqual(
    (
      await commit(1, [
        { bucket: 'records', key: 'b', value: 2 },
        { bucket: 'records', key: 'a', delete: true },
      ])
    ).value,
    { counter: 2 },
  );
  assert.deepEqual(await app.invoke('desktop_sqlite_restore', { userId: workspace }), { ok: true, status: 200, value: null });
  assert.deepEqual((await app.invoke('desktop_workspace_read', { userId: workspace, buckets: ['records'], keys: null })).value, {
    buckets: { records: [{ key: 'a', value: 1 }] },
    counter: 1,
  });
  assert.deepEqual(await commit(1, []), { ok: true, status: 200, value: { counter: 2 } }, 'commits go on from the restored counter');
});

test('delete leaves no file of that id and nothing of other ids goes', async () => {
  const id = 'e2e_del';
  const other = 'e2e_del_other';
  for (const userId of [id, other]) {
    assert.equal((await app.invoke('desktop_sqlite_exec', { userId, sql: 'CREATE TABLE t(x); INSERT INTO t VALUES (1);' })).ok, true);
    assert.equal((await app.invoke('desktop_sqlite_backup', { userId })).ok, true);
  }
  // Companions a crash may leave behind (the app's own connections are closed
  // between commands, so SQLite has already removed its log and index).
  for (const suffix of ['-wal', '-shm', '-journal', '.bak-wal', '.bak-shm', '.bak-journal']) writeFileSync(databaseFile(id) + suffix, '');
  assert.deepEqual(filesOf(id), COMPANIONS.map((suffix) => `kest_${id}.db${suffix}`).sort());

  assert.deepEqual(await app.invoke('desktop_sqlite_delete', { userId: id }), { ok: true, status: 200, value: null });
  assert.deepEqual(filesOf(id), []);
  assert.deepEqual(filesOf(other), [`kest_${other}.db`, `kest_${other}.db.bak`]);
  assert.deepEqual(await app.invoke('desktop_sqlite_delete', { userId: id }), { ok: true, status: 200, value: null }, 'a second delete');
  assert.deepEqual(await app.invoke('desktop_sqlite_delete', { userId: '../e2e_del_other' }), {
    ok: false,
    status: 400,
    error: 'database id contains unsupported characters',
  });
  assert.deepEqual(filesOf(other), [`kest_${other}.db`, `kest_${other}.db.bak`]);

  // A deleted workspace database starts again at counter 0.
  const workspace = 'flat_v1_e2e_del';
  await app.invoke('desktop_workspace_commit', { userId: workspace, expectedCounter: 0, writes: [{ bucket: 'jobs', key: 'j', value: true }] });
  assert.deepEqual(await app.invoke('desktop_sqlite_delete', { userId: workspace }), { ok: true, status: 200, value: null });
  assert.deepEqual(filesOf(workspace), []);
  assert.deepEqual((await app.invoke('desktop_workspace_read', { userId: workspace, buckets: ['jobs'], keys: null })).value, {
    buckets: { jobs: [] },
    counter: 0,
  });
});

test('sqlite operations through desktopBridge() reach real databases', async () => {
  const id = 'e2e_bridge';
  const answers = await withBridge(
    `
    const [id] = arguments;
    const s = bridge.sqlite;
    const out = {};
    out.exec = await settle(s.exec(id, 'CREATE TABLE queue(id INTEGER PRIMARY KEY, body TEXT NOT NULL, weight REAL);'));
    out.run = await settle(s.run(id, 'INSERT INTO queue(body, weight) VALUES (?1, ?2)', ['first', 1.5]));
    out.runWithoutArgs = await settle(s.run(id, "INSERT INTO queue(body) VALUES ('second')"));
    out.transaction = await settle(s.transaction(id, [
      { sql: 'INSERT INTO queue(body, weight) VALUES (?1, ?2)', args: ['third', 3] },
      ['UPDATE queue SET weight = weight * 2 WHERE body = ?1', ['first']],
    ]));
    out.failedTransaction = await settle(s.transaction(id, [
      { sql: "INSERT INTO queue(body) VALUES ('never kept')" },
      { sql: 'INSERT INTO queue(body) VALUES (NULL)' },
    ]));
    out.all = await settle(s.all(id, 'SELECT id, body, weight FROM queue ORDER BY id'));
    out.first = await settle(s.first(id, 'SELECT body FROM queue WHERE id = ?1', [3]));
    out.firstOfNothing = await settle(s.first(id, 'SELECT body FROM queue WHERE id = ?1', [99]));
    out.allWithNullArgs = await settle(s.all(id, 'SELECT 1', null));
    out.badSql = await settle(s.all(id, 'SELEC 1'));
    out.readExisting = await settle(s.readExisting(id, 'SELECT count(*) AS n FROM queue'));
    out.readExistingWrite = await settle(s.readExisting(id, "INSERT INTO queue(body) VALUES ('refused')"));
    out.vaultStateWithoutTable = await settle(s.readVaultState(id));
    await s.exec(id, "CREATE TABLE meta(key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES ('vault_client_v2', '{\\"v\\":2}');");
    out.vaultState = await settle(s.readVaultState(id));
    out.vaultStateOfNoFile = await settle(s.readVaultState('e2e_never_made'));
    out.readExistingOfNoFile = await settle(s.readExisting('e2e_never_made', 'SELECT 1'));
    out.backup = await settle(s.backup(id));
    out.changeAfterBackup = await settle(s.run(id, 'DELETE FROM queue'));
    out.restore = await settle(s.restore(id));
    out.countAfterRestore = await settle(s.first(id, 'SELECT count(*) AS n FROM queue'));
    out.workspaceCommit = await settle(s.workspaceCommit('flat_v1_' + id, { expectedCounter: 0, writes: [{ bucket: 'records', key: 'r', value: { b: 1, a: 2 } }] }));
    out.workspaceRead = await settle(s.workspaceRead('flat_v1_' + id, ['records']));
    out.workspaceStale = await settle(s.workspaceCommit('flat_v1_' + id, { expectedCounter: 0, writes: [] }));
    return out;`,
    id,
  );

  const rows = [
    { id: 1, body: 'first', weight: 3 },
    { id: 2, body: 'second', weight: null },
    { id: 3, body: 'third', weight: 3 },
  ];
  assert.deepEqual(answers.exec, { value: null });
  assert.deepEqual(answers.run, { value: 1 });
  assert.deepEqual(answers.runWithoutArgs, { value: 1 });
  assert.deepEqual(answers.transaction, { value: null });
  assert.equal(answers.failedTransaction.type, 'string', 'failures arrive as plain strings');
  assert.match(answers.failedTransaction.rejected, /NOT NULL constraint failed: queue\.body/);
  assert.deepEqual(answers.all, { value: rows });
  assert.deepEqual(answers.first, { value: { body: 'third' } });
  assert.deepEqual(answers.firstOfNothing, { value: null });
  assert.equal(answers.allWithNullArgs.type, 'string');
  assert.ok(answers.allWithNullArgs.rejected.startsWith('invalid args `args` for command `desktop_sqlite_all`: '), answers.allWithNullArgs.rejected);
  assert.equal(answers.badSql.type, 'string');
  assert.match(answers.badSql.rejected, /syntax error/);
  assert.deepEqual(answers.readExisting, { value: [{ n: 3 }] });
  assert.deepEqual(answers.readExistingWrite, { rejected: 'Recovery storage is read only', type: 'string' });
  assert.deepEqual(answers.vaultStateWithoutTable, { value: null });
  assert.deepEqual(answers.vaultState, { value: '{"v":2}' });
  assert.deepEqual(answers.vaultStateOfNoFile, { value: null });
  assert.deepEqual(answers.readExistingOfNoFile, {
    rejected: `unable to open database file: ${databaseFile('e2e_never_made')}`,
    type: 'string',
  });
  assert.deepEqual(filesOf('e2e_never_made'), [], 'the read-only commands create nothing');
  assert.deepEqual(answers.backup, { value: null });
  assert.deepEqual(answers.changeAfterBackup, { value: 3 });
  assert.deepEqual(answers.restore, { value: null });
  assert.deepEqual(answers.countAfterRestore, { value: { n: 3 } });
  assert.deepEqual(answers.workspaceCommit, { value: { counter: 1 } });
  assert.deepEqual(answers.workspaceRead, { value: { buckets: { records: [{ key: 'r', value: { a: 2, b: 1 } }] }, counter: 1 } });
  assert.deepEqual(answers.workspaceStale, { rejected: 'workspace_conflict', type: 'string' });

  // The same rows in the files, seen by a connection of our own.
  assert.deepEqual(sqlite3(databaseFile(id), 'SELECT id, body, weight FROM queue ORDER BY id'), rows);
  assert.deepEqual(sqlite3(databaseFile(id) + '.bak', 'SELECT count(*) AS n FROM queue'), [{ n: 3 }]);
  assert.deepEqual(sqlite3(databaseFile(`flat_v1_${id}`), 'SELECT key, value FROM workspace_flat_entries'), [{ key: 'r', value: '{"a":2,"b":1}' }]);

  assert.deepEqual(await withBridge('return settle(bridge.sqlite.delete(arguments[0]));', id), { value: null });
  assert.deepEqual(filesOf(id), []);
});
