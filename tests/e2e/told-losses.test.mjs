// What goes missing out of sight is said, in the real app: a workspace list
// lost from the web view's storage or garbled in it, while the app is closed
// or while it runs, comes back from the device's copy; an edit
// the account refuses is said on the workspace screen and listed on the sync
// diagnostics page; a garbled keyring record, or a locked keyring, is said
// where the app opens straight into a workspace, and so is a list entry
// mended from its database; and a workspace database removed, while open or
// while closed, gets a true sentence. Every state is kept as a screenshot,
// light and dark at 900 × 600.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  actionTitles,
  addAction,
  clickButton,
  createWorkspace,
  freshHome,
  inWorkspace,
  launchApp,
  lightAndDark,
  showEntry,
  signInOnScreen,
  sqlite3,
  textOf,
  texts,
  waitFor,
  workspaceBucket,
  workspaceDatabase,
} from './harness.mjs';
import { clearSetAside, keyringUnlockable, lockKeyring, nativeStore, unlockKeyring, writeRecord } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const RESTORED =
  'The workspace list on this device was missing, so it was restored from the copy this device keeps. The workspaces it listed are shown below as they were; nothing in them was changed.';
const UNREADABLE =
  'The sign-in stored on this device could not be read, so you are signed out. Sign in again: the unreadable record stays in the system keyring, set aside once you do.';

const KEYRING_SILENT =
  'The system keyring did not answer, so this device could not read your sign-in. Unlock it, then try again. Nothing stored was changed.';
const MENDED =
  'The workspace list had lost what kind of workspace this is, so it was mended from the workspace’s own database on this device. Nothing in the workspace was changed.';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const cardNames = async (app) => (await texts(app, '#entry-workspace-gallery article h3')).sort();
const copyFile = (paths) => join(paths.data, 'com.halvane.desktop', 'sqlite', 'kest_workspace-catalog-copy.db');
const copiedIds = (paths) => {
  if (!existsSync(copyFile(paths))) return [];
  const [row] = sqlite3(copyFile(paths), 'SELECT document FROM catalog_copy WHERE id = 1');
  return row === undefined ? [] : Object.keys(JSON.parse(row.document).workspaces).sort();
};

async function started(paths) {
  const app = await launchApp({ paths });
  await nativeStore(app).catch(() => {});
  return app;
}

const switchWorkspace = (app) => app.execute(`document.querySelector('.workspace-screen__switch').click()`);

test('a workspace list lost while the app was closed comes back from the copy, with its sentence and the actions', async () => {
  const paths = freshHome();
  let app = await started(paths);
  let ids;
  try {
    await showEntry(app);
    await createWorkspace(app, 'Home');
    await addAction(app, 'Water the plants');
    await switchWorkspace(app);
    await showEntry(app);
    await createWorkspace(app, 'Plans');
    await addAction(app, 'Book the hall');
    ids = Object.keys((await catalog(app)).workspaces).sort();
    assert.equal(ids.length, 2);
    await waitFor(() => copiedIds(paths).join() === ids.join(), { what: 'both workspaces in the copy' });
    // Gone from the web view's storage, as a cleaned profile leaves it.
    await app.execute(`localStorage.removeItem('${CATALOG_KEY}')`);
  } finally {
    await app.close();
  }

  app = await started(paths);
  try {
    await showEntry(app);
    assert.equal(await textOf(app, '#entry-catalog-restored p'), RESTORED);
    await waitFor(async () => (await cardNames(app)).join() === 'Home,Plans', { what: 'both workspaces listed' });
    assert.deepEqual(Object.keys((await catalog(app)).workspaces).sort(), ids);
    await lightAndDark(app, 'told-losses workspace list restored');
    await app.execute(`document.querySelector('[aria-label="Open Home"]').click()`);
    await inWorkspace(app, 'Home');
    assert.deepEqual(await actionTitles(app), ['Water the plants']);
    await switchWorkspace(app);
    await showEntry(app);
    // Said once.
    assert.equal(await textOf(app, '#entry-catalog-restored'), null);
    await app.execute(`document.querySelector('[aria-label="Open Plans"]').click()`);
    await inWorkspace(app, 'Plans');
    assert.deepEqual(await actionTitles(app), ['Book the hall']);
  } finally {
    await app.quit();
  }
});

test('a workspace list garbled while the app was closed, and one lost while it runs, come back from the copy', async () => {
  const paths = freshHome();
  let app = await started(paths);
  let ids;
  try {
    await showEntry(app);
    await createWorkspace(app, 'Home');
    await switchWorkspace(app);
    await showEntry(app);
    await createWorkspace(app, 'Plans');
    ids = Object.keys((await catalog(app)).workspaces).sort();
    await waitFor(() => copiedIds(paths).join() === ids.join(), { what: 'both workspaces in the copy' });
    // Cut short, as a write interrupted half-way leaves it.
    await app.execute(`localStorage.setItem('${CATALOG_KEY}', localStorage.getItem('${CATALOG_KEY}').slice(0, 40))`);
  } finally {
    await app.close();
  }

  // Restored at the first start, with its sentence, and the copy never takes the cut text.
  app = await started(paths);
  try {
    await showEntry(app);
    assert.equal(await textOf(app, '#entry-catalog-restored p'), RESTORED);
    await waitFor(async () => (await cardNames(app)).join() === 'Home,Plans', { what: 'both workspaces listed' });
    assert.deepEqual(Object.keys((await catalog(app)).workspaces).sort(), ids);
    assert.deepEqual(copiedIds(paths), ids);
    await lightAndDark(app, 'told-losses garbled workspace list restored');
  } finally {
    await app.close();
  }

  // The second start finds the list and the copy as they were.
  app = await started(paths);
  try {
    await inWorkspace(app, 'Plans');
    assert.deepEqual(copiedIds(paths), ids);
    await switchWorkspace(app);
    await showEntry(app);
    assert.equal(await textOf(app, '#entry-catalog-restored'), null);
    await waitFor(async () => (await cardNames(app)).join() === 'Home,Plans', { what: 'both workspaces listed again' });

    // Lost while the app runs: the creation of a workspace brings the list back first and adds to it.
    await app.execute(`localStorage.removeItem('${CATALOG_KEY}')`);
    await createWorkspace(app, 'Trips');
    await switchWorkspace(app);
    await showEntry(app);
    await waitFor(async () => (await cardNames(app)).join() === 'Home,Plans,Trips', { what: 'all three listed' });
    assert.equal(Object.keys((await catalog(app)).workspaces).length, 3);
    await waitFor(() => copiedIds(paths).length === 3, { what: 'all three in the copy' });
  } finally {
    await app.quit();
  }
});

test('an edit the account refuses is said on the workspace screen, and its row is on the diagnostics page', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: 'correct horse battery staple' });
  const paths = freshHome();
  const app = await started(paths);
  try {
    await showEntry(app);
    await signInOnScreen(app, account.email);
    await createWorkspace(app, 'Errands', { sync: true });
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    const meta = () => workspaceBucket(file, 'meta')[0][1];
    await waitFor(() => meta().mode === 'bound', { what: 'the copy bound to its vault', timeout: 20_000 });
    service.answerVaultRuns(meta().binding.id, { code: 'invalid_item' });
    await addAction(app, 'Refused one');
    await waitFor(() => workspaceBucket(file, 'rejected').length === 1, { what: 'the rejected write', timeout: 30_000 });
    await app.element('#workspace-refusal-notice');
    assert.match(await textOf(app, '#workspace-refusal-notice p'), /^Your account refused an edit made in this workspace, so it was taken back/);
    await waitFor(async () => !(await actionTitles(app)).includes('Refused one'), { what: 'the refused action taken back' });
    await lightAndDark(app, 'told-losses refused edit said');

    await clickButton(app, 'Show sync diagnostics');
    const rows = '#settings-sync-diagnostics-rejected li';
    await app.element(rows);
    assert.match(await textOf(app, rows), /invalid_item/);
    assert.equal(await textOf(app, '#workspace-refusal-notice'), null);
    await lightAndDark(app, 'told-losses refused edit on the diagnostics page');
  } finally {
    await app.quit();
  }
});

test('a garbled keyring record with a local workspace active is said on the workspace screen', async () => {
  const paths = freshHome();
  let app = await started(paths);
  try {
    await showEntry(app);
    await createWorkspace(app, 'Home');
  } finally {
    await app.close();
  }
  clearSetAside();
  writeRecord('{"halvane.auth.token": 7');
  app = await launchApp({ paths });
  try {
    await inWorkspace(app, 'Home');
    await app.element('#workspace-credentials-problem');
    assert.equal(await textOf(app, '#workspace-credentials-problem p'), UNREADABLE);
    await lightAndDark(app, 'told-losses unreadable sign-in on the workspace screen');
    await clickButton(app, 'Dismiss');
    assert.equal(await textOf(app, '#workspace-credentials-problem'), null);
  } finally {
    await app.quit();
    clearSetAside();
  }
});

test(
  'a locked keyring with a local workspace active is said on the workspace screen, and Try again after unlocking clears it',
  { skip: !keyringUnlockable && 'no python3 with GObject introspection' },
  async () => {
    const paths = freshHome();
    let app = await started(paths);
    try {
      await showEntry(app);
      await createWorkspace(app, 'Home');
    } finally {
      await app.close();
    }
    lockKeyring();
    let locked = true;
    try {
      app = await launchApp({ paths });
      await inWorkspace(app, 'Home');
      await waitFor(async () => (await textOf(app, '#workspace-credentials-problem p')) === KEYRING_SILENT, { what: 'the keyring sentence' });
      await lightAndDark(app, 'told-losses locked keyring on the workspace screen');
      unlockKeyring();
      locked = false;
      await clickButton(app, 'Try again');
      await waitFor(async () => (await textOf(app, '#workspace-credentials-problem')) === null, { what: 'the notice gone' });
    } finally {
      if (locked) unlockKeyring();
      await app.quit();
    }
  },
);

test('an active entry that lost what it is opens at the next start, and says it was mended from its database', async () => {
  const paths = freshHome();
  let app = await started(paths);
  try {
    await showEntry(app);
    await createWorkspace(app, 'Home');
    await addAction(app, 'Still here');
    await app.execute(`const list = JSON.parse(localStorage.getItem('${CATALOG_KEY}'));
      delete list.workspaces[list.active].vault;
      localStorage.setItem('${CATALOG_KEY}', JSON.stringify(list));`);
  } finally {
    await app.close();
  }
  app = await started(paths);
  try {
    await inWorkspace(app, 'Home');
    assert.equal(await textOf(app, '#workspace-entry-mended p'), MENDED);
    assert.deepEqual(await actionTitles(app), ['Still here']);
    const { active, workspaces } = await catalog(app);
    assert.deepEqual(workspaces[active].vault, { syncIntent: 'off' });
    await lightAndDark(app, 'told-losses entry mended at the start');
    await clickButton(app, 'Dismiss');
    assert.equal(await textOf(app, '#workspace-entry-mended'), null);
  } finally {
    await app.quit();
  }
});

const removeDatabase = (file) => {
  for (const suffix of ['', '-wal', '-shm']) rmSync(file + suffix, { force: true });
};

test('a workspace database removed while it is open, and one removed while closed, are told as they are', async () => {
  const paths = freshHome();
  let app = await started(paths);
  let file;
  try {
    await showEntry(app);
    await createWorkspace(app, 'Home');
    await addAction(app, 'Kept action');
    file = workspaceDatabase(paths, (await catalog(app)).active);
    await waitFor(() => workspaceBucket(file, 'records').some(([key]) => key.startsWith('actions/')), { what: 'the action on disk' });
    removeDatabase(file);
    await app.type('input[aria-label="New action"]', 'Lost action\uE007');
    await waitFor(async () => (await textOf(app, '.workspace-screen__error')) !== null, { what: 'the refusal' });
    assert.equal(
      await textOf(app, '.workspace-screen__error'),
      'Your last edit could not be saved, so it is no longer shown. This workspace’s database file on this device was removed or emptied while the workspace was open. Your other workspaces are kept; choose Switch workspace to go on.',
    );
    await lightAndDark(app, 'told-losses database removed while open');
  } finally {
    await app.quit();
  }

  // Removed while closed: the next start looks before anything opens it, and makes no new file.
  removeDatabase(file);
  app = await started(paths);
  try {
    await waitFor(async () => (await textOf(app, '.workspace-status__error')) !== null, { what: 'the blocked workspace' });
    assert.equal(
      await textOf(app, '.workspace-status__error'),
      'This workspace’s database file is missing from this device: it was removed, so the workspace cannot be opened. Your other workspaces are kept; you can remove this one from this device.',
    );
    assert.equal(existsSync(file), false);
    await lightAndDark(app, 'told-losses database missing at the next start');
    await clickButton(app, 'Remove from this device');
    await clickButton(app, 'Yes, remove it');
    await showEntry(app);
    assert.deepEqual(Object.keys((await catalog(app)).workspaces), []);
    // The last one removed empties the copy too, so nothing comes back at the next start.
    await waitFor(() => existsSync(copyFile(paths)) && copiedIds(paths).length === 0, { what: 'the copy emptied' });
  } finally {
    await app.close();
  }
  app = await started(paths);
  try {
    await showEntry(app);
    assert.deepEqual(await cardNames(app), []);
    assert.equal(await textOf(app, '#entry-catalog-restored'), null);
  } finally {
    await app.quit();
  }
});
