// Damaged state in the real app, tried as an unlucky user would meet it: a
// workspace list with one bad entry, a garbled keyring record, a locked
// keyring, a workspace database damaged while it is open, and the order of
// typed actions over a restart. Every state is kept as a screenshot, light
// and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, existsSync, openSync, writeSync } from 'node:fs';
import { freshHome, launchApp, sqlite3, waitFor, workspaceDatabase } from './harness.mjs';
import { clearSetAside, keyringUnlockable, lockKeyring, nativeStore, readRecord, setAsideItems, unlockKeyring, writeRecord } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const SET_ASIDE_PREFIX = 'kest:flat-v1:workspaces:corrupt:';
const PASSWORD = 'correct horse battery staple';
const UNREADABLE =
  'The sign-in stored on this device could not be read, so you are signed out. Sign in again: the unreadable record stays in the system keyring, set aside once you do.';
const KEYRING_SILENT =
  'The system keyring did not answer, so this device could not read your sign-in. Unlock it, then try again. Nothing stored was changed.';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const texts = (app, selector) => app.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)`, selector);
const textOf = async (app, selector) => (await texts(app, selector))[0] ?? null;

async function started(paths) {
  const app = await launchApp({ paths });
  await nativeStore(app).catch(() => {});
  return app;
}

// Light first, then dark at the window's smallest size; back to light after.
async function shots(app, name) {
  await app.screenshot(`damaged-state ${name}`);
  await app.setWindowRect({ width: 900, height: 600 });
  assert.equal((await app.invoke('plugin:window|set_theme', { value: 'dark' })).ok, true);
  await waitFor(() => app.execute(`return document.documentElement.dataset.theme === 'dark'`), { what: 'the dark theme' });
  await app.screenshot(`damaged-state ${name} dark 900x600`);
  assert.equal((await app.invoke('plugin:window|set_theme', { value: 'light' })).ok, true);
  await waitFor(() => app.execute(`return document.documentElement.dataset.theme === 'light'`), { what: 'the light theme' });
}

async function showEntry(app) {
  await app.element('#entry-my-workspaces');
  await waitFor(async () => (await textOf(app, '#entry-download-panel'))?.includes('Download'), { what: 'the download links' });
}

async function clickButton(app, text) {
  const find = `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0])`;
  await waitFor(() => app.execute(`return Boolean(${find})`, text), { what: `the button ${text}` });
  await app.execute(`${find}.click()`, text);
}

const cardNames = (app) => texts(app, '#entry-workspace-gallery article h3');

async function createLocal(app, name) {
  await app.click('#entry-new-workspace');
  await app.type('#new-workspace-name', name);
  await app.click('#new-workspace-create');
  await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: `the workspace screen of ${name}` });
}

async function signInOnScreen(app, email) {
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', email);
  await app.type('#password-sign-in-password', PASSWORD);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
}

const actionTitles = (app) => app.execute(`return [...document.querySelectorAll('.actions__list .action__title')].map((input) => input.value)`);

test('a workspace list with one bad entry: the others listed, the bad one shown with its sentence, and a create keeps them all', async () => {
  const paths = freshHome();
  const app = await started(paths);
  try {
    await showEntry(app);
    const stored = {
      version: 1,
      active: null,
      flatResetNoticeAcknowledged: true,
      workspaces: {
        home: { name: 'Home', vault: { syncIntent: 'off' }, lastUsedAt: '2026-12-01T09:00:00.000Z' },
        broken: { name: 42, vault: { syncIntent: 'off' } },
        plans: { name: 'Plans', vault: { syncIntent: 'off' }, lastUsedAt: '2026-12-02T09:00:00.000Z' },
      },
    };
    await app.execute(`localStorage.setItem('${CATALOG_KEY}', arguments[0])`, JSON.stringify(stored));
    await app.reload();
    await showEntry(app);
    await waitFor(async () => (await cardNames(app)).length === 3, { what: 'three cards' });
    assert.deepEqual(await cardNames(app), ['Plans', 'Home', 'Untitled workspace']);
    const damaged = await app.execute(
      `const a = document.querySelector('article[data-kind="Damaged"]');
       return { id: a.querySelector('.entry-card__id').textContent, detail: a.querySelector('.entry-card__detail').textContent, buttons: a.querySelectorAll('button').length };`,
    );
    assert.deepEqual(damaged, {
      id: 'ID broken',
      detail:
        "This workspace's entry in the list is damaged, so it cannot be opened. The entry and any data on this device are kept; removing it from this list leaves its database on this device.",
      buttons: 1,
    });
    assert.match(await textOf(app, '#entry-catalog-damage'), /^Part of the workspace list on this device was damaged\. 1 entry could not be read/);
    await shots(app, 'catalog with a bad entry');

    await createLocal(app, 'Garden');
    const after = await catalog(app);
    assert.deepEqual(Object.keys(after.workspaces).sort(), ['broken', 'home', 'plans', after.active].sort());
    assert.deepEqual(after.workspaces.broken, { name: 42, vault: { syncIntent: 'off' } });
    const asideKeys = await app.execute(`return Object.keys(localStorage).filter((key) => key.startsWith('${SET_ASIDE_PREFIX}'))`);
    assert.equal(asideKeys.length, 1);
    assert.deepEqual(JSON.parse(await app.execute(`return localStorage.getItem(arguments[0])`, asideKeys[0])).workspaces, {
      broken: { name: 42, vault: { syncIntent: 'off' } },
    });
    const file = workspaceDatabase(paths, after.active);
    assert.equal(sqlite3(file, "SELECT count(*) AS n FROM workspace_flat_entries WHERE bucket = 'meta'")[0].n, 1);

    await app.execute(`document.querySelector('.workspace-screen__switch').click()`);
    await showEntry(app);
    await app.click('#entry-catalog-damage-dismiss');
    await waitFor(async () => (await textOf(app, '#entry-catalog-damage')) === null, { what: 'the notice told once' });
    assert.deepEqual((await cardNames(app)).sort(), ['Garden', 'Home', 'Plans', 'Untitled workspace']);
    await shots(app, 'catalog after a create');

    // The damaged entry leaves the list for good; its set-aside copy stays.
    await app.click('[aria-label="Remove Untitled workspace from this list"]');
    await waitFor(async () => (await cardNames(app)).length === 3, { what: 'the damaged card gone' });
    assert.equal(await textOf(app, '#entry-list-status'), 'Removed from the list. Its database stays on this device as it was.');
    assert.equal(Object.hasOwn((await catalog(app)).workspaces, 'broken'), false);
    assert.deepEqual(JSON.parse(await app.execute(`return localStorage.getItem(arguments[0])`, asideKeys[0])).workspaces, {
      broken: { name: 42, vault: { syncIntent: 'off' } },
    });
    await shots(app, 'damaged entry removed from the list');
  } finally {
    await app.quit();
  }
});

test('a garbled keyring record: the entry screen says so, and a sign-in against the service moves it aside and is kept', async () => {
  clearSetAside();
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  writeRecord('{"halvane.auth.token": 7');
  const paths = freshHome();
  let app = await launchApp({ paths });
  try {
    await showEntry(app);
    await waitFor(async () => (await textOf(app, '#entry-credentials-problem')) === UNREADABLE, { what: 'the unreadable sentence' });
    await shots(app, 'garbled keyring record');
    await signInOnScreen(app, account.email);
    assert.equal(await textOf(app, '#entry-credentials-problem'), null);
    const record = JSON.parse(readRecord());
    assert.ok(Object.keys(record).length > 0, 'the new record holds the sign-in');
    assert.deepEqual(setAsideItems(), ['{"halvane.auth.token": 7']);
    await shots(app, 'signed in after a garbled record');
  } finally {
    await app.quit();
  }
  app = await started(paths);
  try {
    await showEntry(app);
    await app.element('#entry-sign-out');
    assert.equal(await textOf(app, '#entry-credentials-problem'), null);
  } finally {
    await app.quit();
    clearSetAside();
  }
});

// ---- a locked keyring -----------------------------------------------------------------

test(
  'a locked keyring: the sentence, then an unlock and a Try again that signs back in',
  { skip: !keyringUnlockable && 'no python3 with GObject introspection' },
  async () => {
    const account = service.addAccount({ email: 'bo@example.test', password: PASSWORD });
    const paths = freshHome();
    let app = await started(paths);
    try {
      await showEntry(app);
      await signInOnScreen(app, account.email);
    } finally {
      await app.quit();
    }
    const before = readRecord();
    lockKeyring();
    let locked = true;
    try {
      app = await launchApp({ paths });
      await showEntry(app);
      await waitFor(async () => (await textOf(app, '#entry-credentials-problem p')) === KEYRING_SILENT, { what: 'the keyring sentence' }).catch(
        async (error) => {
          console.log(JSON.stringify(await app.execute(`return localStorage.getItem('kest:boot')`)));
          throw error;
        },
      );
      assert.ok(await app.execute(`return document.getElementById('entry-sign-in') !== null`));
      await shots(app, 'locked keyring');
      unlockKeyring();
      locked = false;
      // Nothing stored was touched meanwhile.
      assert.equal(readRecord(), before);
      await app.click('#entry-credentials-retry');
      await app.element('#entry-sign-out');
      assert.equal(await textOf(app, '#entry-credentials-problem'), null);
      assert.ok((await textOf(app, '.entry-header__email')).includes(account.email));
      await shots(app, 'signed back in after unlocking');
    } finally {
      if (locked) unlockKeyring();
      await app.quit();
    }
  },
);

test('a workspace database damaged while it is open: the refused edit leaves the screen, with the reason', async () => {
  const paths = freshHome();
  let app = await started(paths);
  let file;
  try {
    await showEntry(app);
    await createLocal(app, 'Home');
    await app.type('input[aria-label="New action"]', 'Kept action\uE007');
    file = workspaceDatabase(paths, (await catalog(app)).active);
    await waitFor(
      () => sqlite3(file, "SELECT value FROM workspace_flat_entries WHERE bucket = 'records'").some((row) => row.value.includes('Kept action')),
      { what: 'the first action on disk' },
    );
    // The header and the first pages become noise, as a failing disk leaves them.
    const fd = openSync(file, 'r+');
    writeSync(fd, Buffer.alloc(8192, 0x5a), 0, 8192, 0);
    closeSync(fd);
    assert.throws(() => sqlite3(file, 'SELECT 1 FROM workspace_flat_entries'));

    await app.type('input[aria-label="New action"]', 'Lost action\uE007');
    await waitFor(async () => (await textOf(app, '.workspace-screen__error')) !== null, { what: 'the refusal' });
    const error = await textOf(app, '.workspace-screen__error');
    assert.match(error, /^Your last edit could not be saved, so it is no longer shown\. /);
    assert.doesNotMatch(error, /malformed|not a database|\/sqlite\//);
    await waitFor(async () => !(await actionTitles(app)).includes('Lost action'), { what: 'the refused action gone from the screen' });
    await shots(app, 'damaged database refuses an edit');
  } finally {
    await app.quit();
  }
  // At the next start the workspace says what happened and offers its removal.
  app = await started(paths);
  try {
    await waitFor(async () => (await textOf(app, '.workspace-status__error')) !== null, { what: 'the blocked workspace' });
    assert.equal(
      await textOf(app, '.workspace-status__error'),
      'This workspace’s database on this device is damaged and cannot be read. Its file has been kept as it is; you can remove the workspace from this device.',
    );
    await shots(app, 'damaged workspace at the next start');
    await clickButton(app, 'Remove from this device');
    await waitFor(() => app.execute(`return document.querySelector('.workspace-status__confirm') !== null`), { what: 'the question' });
    await shots(app, 'damaged workspace removal asked');
    await clickButton(app, 'Yes, remove it');
    await showEntry(app);
    assert.equal(existsSync(file), false);
    assert.deepEqual(Object.keys((await catalog(app)).workspaces), []);
    await shots(app, 'damaged workspace removed');
  } finally {
    await app.quit();
  }
});

test('twenty actions typed, a restart, the same order', async () => {
  const paths = freshHome();
  let app = await started(paths);
  let shown;
  try {
    await showEntry(app);
    await createLocal(app, 'Errands');
    for (let n = 1; n <= 20; n++) {
      await app.type('input[aria-label="New action"]', `Errand ${String(n).padStart(2, '0')}\uE007`);
      await waitFor(async () => (await actionTitles(app)).length === n, { what: `action ${n}` });
    }
    shown = await actionTitles(app);
    // The newest first, as typed into the field at the top.
    assert.deepEqual(
      shown,
      Array.from({ length: 20 }, (_, i) => `Errand ${String(20 - i).padStart(2, '0')}`),
    );
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    await waitFor(
      () => sqlite3(file, "SELECT count(*) AS n FROM workspace_flat_entries WHERE bucket = 'records' AND key LIKE 'actions/%'")[0].n === 20,
      {
        what: 'twenty actions on disk',
      },
    );
    const orders = sqlite3(
      file,
      "SELECT json_extract(value, '$.sort_order') AS o FROM workspace_flat_entries WHERE bucket = 'records' AND key LIKE 'actions/%'",
    ).map((r) => r.o);
    assert.equal(new Set(orders).size, 20, 'each action has a sort order of its own');
  } finally {
    await app.quit();
  }
  app = await started(paths);
  try {
    await waitFor(async () => (await actionTitles(app)).length === 20, { what: 'the actions after the restart' });
    assert.deepEqual(await actionTitles(app), shown);
    await shots(app, 'twenty actions after a restart');
  } finally {
    await app.quit();
  }
});
