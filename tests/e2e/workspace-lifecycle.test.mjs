// A workspace's local storage in the real app: opened from its entry in the
// workspace catalog, its setup drafts kept across a reload and guarded by the
// draft-checkpoint lock, and all of its local data deleted, also when another
// connection blocks the deletion at first. Page script drives the interface's
// own modules (web/testing/page-hooks/workspace-lifecycle.ts); sqlite3 and
// the file system look at what is left on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, sqlite3 } from './harness.mjs';

const paths = freshHome();
const sqliteDir = join(paths.data, 'com.halvane.desktop', 'sqlite');
const databaseFile = (workspace) => join(sqliteDir, `kest_flat_v1_${workspace}.db`);
const databaseFiles = (workspace) =>
  existsSync(sqliteDir) ? readdirSync(sqliteDir).filter((name) => name.startsWith(`kest_flat_v1_${workspace}.db`)) : [];

let app;
test.before(async () => {
  app = await launchApp({ paths });
});
test.after(() => app?.quit());

// Runs `source` with `lifecycle` (the page hooks' module) and `args` in scope.
function withLifecycle(source, ...args) {
  return app.executeAsync(
    `
    const lifecycle = await window.__HALVANE_TEST__.workspaceLifecycle();
    return await (async (...args) => { ${source} })(...arguments);`,
    ...args,
  );
}

// Puts a local workspace into the catalog and makes it the active one.
const ADD_LOCAL = `
  const [workspace] = args;
  await lifecycle.updateWorkspaceCatalog((catalog) => ({
    ...catalog,
    active: workspace,
    workspaces: { ...catalog.workspaces, [workspace]: { name: 'Home', vault: { syncIntent: 'off' } } },
  }));`;

test('a local workspace opened from its catalog entry gets a meta record in mode "local" at cursor 0', async () => {
  const workspace = 'e2e-local';
  const opened = await withLifecycle(
    `${ADD_LOCAL}
    const storage = await lifecycle.openWorkspaceStorage(workspace, undefined, lifecycle.catalogWorkspaceStorage());
    const meta = await lifecycle.flatStoreOf(storage).readMetadata();
    await storage.close();
    return { mode: meta.mode, lastUser: localStorage.getItem('kest:flat-v1:lastUser') };`,
    workspace,
  );
  assert.deepEqual(opened, { mode: 'local', lastUser: null });
  const [row] = sqlite3(databaseFile(workspace), "SELECT value FROM workspace_flat_entries WHERE bucket = 'meta' AND key = 'workspace'");
  const meta = JSON.parse(row.value);
  assert.equal(meta.format, 'flat-v1');
  assert.equal(meta.mode, 'local');
  assert.equal(meta.cursor, 0);
  assert.equal(meta.initialized, true);
  assert.equal(meta.binding, null);
  assert.equal(meta.intent, 'off');
});

const DRAFT = {
  screen: 'goals',
  fields: { goal: 'Run a marathon' },
  selection: null,
  minutes: 15,
  star: true,
  updatedAt: '2026-03-01T10:00:00.000Z',
};

test('a setup draft outlives a reload of the page', async () => {
  const workspace = 'e2e-drafts';
  await withLifecycle(
    `const [workspace, draft] = args;
    const drafts = await lifecycle.openSetupDrafts(workspace);
    await drafts.write(draft);
    await drafts.close();
    window.__beforeReload = true;`,
    workspace,
    DRAFT,
  );
  await app.reload();
  assert.equal(await app.execute('return window.__beforeReload ?? null'), null, 'the page was loaded anew');
  const read = await withLifecycle(
    `const drafts = await lifecycle.openSetupDrafts(args[0]);
    const record = await drafts.read('goals');
    await drafts.close();
    return record;`,
    workspace,
  );
  assert.deepEqual(read, DRAFT);
});

test('a draft written while page script holds the draft-checkpoint lock is dropped, and the earlier record stays', async () => {
  const outcome = await withLifecycle(
    `const [workspace, draft] = args;
    if (typeof navigator.locks?.request !== 'function') return { locks: false };
    const drafts = await lifecycle.openSetupDrafts(workspace);
    await drafts.write(draft);
    let release;
    await new Promise((held) =>
      navigator.locks.request(lifecycle.draftCheckpointLockName(workspace), () => new Promise((done) => { release = done; held(); })));
    await drafts.write({ ...draft, fields: { goal: 'Written while the lock was held' } });
    release();
    const record = await drafts.read('goals');
    await drafts.close();
    return { locks: true, record };`,
    'e2e-lock',
    DRAFT,
  );
  assert.deepEqual(outcome, { locks: true, record: DRAFT });
});

test('a blocked deletion keeps the journal and stops; a retry leaves nothing of the workspace', async () => {
  const workspace = 'e2e-removal';
  const journalKey = `kest.flat-v1.journal.${workspace}.session-e2e.1`;
  const captureKey = `kest.flat-v1.capture.${workspace}.draft`;
  // A workspace with a record, a journal entry, capture storage and setup drafts
  // held open by a connection that ignores requests to close.
  await withLifecycle(
    `${ADD_LOCAL}
    const [, journalKey, captureKey] = args;
    const storage = await lifecycle.openWorkspaceStorage(workspace, undefined, lifecycle.catalogWorkspaceStorage());
    await lifecycle.flatStoreOf(storage).write({ actions: [{ type: 'upsert', key: 'actions/a1', doc: { id: 'a1', title: 'Keep me' } }] });
    await storage.close();
    localStorage.setItem(journalKey, '{}');
    localStorage.setItem(captureKey, '{}');
    const open = (name) => new Promise((resolve, reject) => {
      const request = indexedDB.open(name, 1);
      request.onupgradeneeded = () => request.result.createObjectStore('setup-drafts', { keyPath: 'screen' });
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    (await open(lifecycle.captureDatabaseName(workspace))).close();
    window.__deafDrafts = await open(lifecycle.setupDraftsDatabaseName(workspace));`,
    workspace,
    journalKey,
    captureKey,
  );
  assert.deepEqual(databaseFiles(workspace).length > 0, true, 'the database file exists');

  const blocked = await withLifecycle(
    `const [workspace, journalKey] = args;
    let told = 0;
    try {
      await lifecycle.deleteWorkspaceData(workspace, { onBlocked: () => (told += 1) });
      return { failed: false };
    } catch (error) {
      return { failed: true, reason: error.reason, detail: error.detail, told, journal: localStorage.getItem(journalKey) };
    }`,
    workspace,
    journalKey,
  );
  assert.equal(blocked.failed, true);
  assert.equal(blocked.reason, 'workspace_removal_blocked');
  assert.equal(blocked.detail, 'Close other windows using this workspace and retry removal.');
  assert.equal(blocked.journal, '{}', 'the journal entry is kept');
  assert.deepEqual(databaseFiles(workspace), [], 'the database file is gone');

  const left = await withLifecycle(
    `const [workspace, journalKey, captureKey] = args;
    window.__deafDrafts.close();
    await lifecycle.deleteWorkspaceData(workspace);
    const names = (await indexedDB.databases()).map((info) => info.name);
    return {
      databases: names.filter((name) => name.endsWith('_' + workspace)),
      journal: localStorage.getItem(journalKey),
      capture: localStorage.getItem(captureKey),
    };`,
    workspace,
    journalKey,
    captureKey,
  );
  assert.deepEqual(left, { databases: [], journal: null, capture: null });
  assert.deepEqual(databaseFiles(workspace), []);
});
