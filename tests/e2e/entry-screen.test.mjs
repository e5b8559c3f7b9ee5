// The workspace entry screen in the real app against the service stub, tried
// as a new user would: the first visit signed out, the reset notice, a local
// workspace made and found again after a restart, the account's workspace
// that is not on this device, the account list failing, and a copy whose
// database file is gone. A screenshot of each state is kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { freshHome, launchApp, sqlite3, waitFor, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const PASSWORD = 'correct horse battery staple';
const ACCOUNT_UNCHECKED = 'Account workspaces could not be checked. Local workspaces remain available.';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const texts = (app, selector) => app.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)`, selector);
const textOf = async (app, selector) => (await texts(app, selector))[0] ?? null;
const shot = (app, name) => app.screenshot(`entry-screen ${name}`);

// The local date as the cards write it, e.g. "Wed 16th Dec 2026".
function today() {
  const now = new Date();
  const day = now.getDate();
  const suffix = day % 100 >= 11 && day % 100 <= 13 ? 'th' : ({ 1: 'st', 2: 'nd', 3: 'rd' }[day % 10] ?? 'th');
  const weekday = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][now.getDay()];
  const month = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'][now.getMonth()];
  return `${weekday} ${day}${suffix} ${month} ${now.getFullYear()}`;
}

async function started(paths) {
  const app = await launchApp({ paths });
  await nativeStore(app);
  return app;
}

// The workspace screen of the named workspace.
async function inWorkspace(app, name) {
  await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: `the workspace screen of ${name}` });
}

// Action titles are editable fields.
const hasAction = (app, title) => app.execute(`return [...document.querySelectorAll('input')].some((input) => input.value === arguments[0])`, title);

const buttonNamed = (app, text) =>
  app.execute(`return [...document.querySelectorAll('button')].findIndex((b) => b.textContent.trim() === arguments[0]) >= 0`, text);

async function clickButton(app, text) {
  await waitFor(() => buttonNamed(app, text), { what: `the button ${text}` });
  await app.execute(`[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]).click()`, text);
}

// The entry screen once its refresh has settled (the download links are the last thing it reads).
async function showEntry(app) {
  await app.element('#entry-my-workspaces');
  await waitFor(async () => (await textOf(app, '#entry-download-panel'))?.includes('Download'), { what: 'the download links' });
  await waitFor(async () => (await texts(app, '.entry-card__detail')).every((text) => text !== 'Checking this workspace…'), {
    what: 'every card checked',
  });
}

// The card of a workspace by its name: badge, detail, last-use line and the state of its button.
async function card(app, name) {
  return app.execute(
    `const article = [...document.querySelectorAll('#entry-workspace-gallery article')].find((a) => a.querySelector('h3').textContent === arguments[0]);
     if (!article) return null;
     const button = article.querySelector('button');
     return { badge: article.querySelector('.entry-card__badge').textContent, detail: article.querySelector('.entry-card__detail').textContent,
              used: article.querySelector('.entry-card__used').textContent, button: button.textContent, label: button.getAttribute('aria-label'),
              disabled: button.disabled };`,
    name,
  );
}

async function signInOnScreen(app, email) {
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', email);
  await app.type('#password-sign-in-password', PASSWORD);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
}

async function createLocal(app, name) {
  await app.click('#entry-new-workspace');
  await app.type('#new-workspace-name', name);
  await app.click('#new-workspace-create');
}

test('signed out on a new device: the new-workspace and sign-in cards, no account status; "Got it" is kept over a restart', async () => {
  const paths = freshHome();
  let app = await started(paths);
  try {
    await showEntry(app);
    assert.deepEqual(await app.execute(`return [...document.querySelectorAll('#entry-workspace-gallery > li > *')].map((e) => e.id || e.tagName)`), [
      'entry-new-workspace',
      'entry-sign-in-workspaces',
    ]);
    assert.equal(await textOf(app, '#entry-account-status'), null);
    assert.ok(await textOf(app, '#entry-sign-in'));
    assert.equal(await textOf(app, '#entry-sign-out'), null);
    assert.match(await textOf(app, '#workspace-reset-notice'), /^Workspace sync has been updated\./);
    await shot(app, 'signed out and empty');
    await app.click('#workspace-reset-notice-dismiss');
    await waitFor(async () => (await textOf(app, '#workspace-reset-notice')) === null, { what: 'the notice to go' });
    assert.equal((await catalog(app)).flatResetNoticeAcknowledged, true);
  } finally {
    await app.quit();
  }
  app = await started(paths);
  try {
    await showEntry(app);
    assert.equal(await textOf(app, '#workspace-reset-notice'), null);
  } finally {
    await app.quit();
  }
});

test('a local workspace made here, with an action, opens straight in after a restart and is found again on the entry screen', async () => {
  const paths = freshHome();
  let app = await started(paths);
  try {
    await showEntry(app);
    await app.click('#entry-new-workspace');
    await app.element('#new-workspace-dialog');
    await shot(app, 'new workspace dialog');
    await app.type('#new-workspace-name', 'Home');
    await app.click('#new-workspace-create');
    await inWorkspace(app, 'Home');
    await app.type('input[aria-label="New action"]', 'Water the plants\uE007');
    await waitFor(() => hasAction(app, 'Water the plants'), { what: 'the action' });
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    await waitFor(
      () => sqlite3(file, "SELECT value FROM workspace_flat_entries WHERE bucket = 'records'").some((row) => row.value.includes('Water the plants')),
      {
        what: 'the action on disk',
      },
    );
  } finally {
    await app.quit();
  }

  app = await started(paths);
  try {
    // Straight in: the active workspace is a local one, which opens directly for nobody signed in.
    await inWorkspace(app, 'Home');
    assert.equal(await app.execute(`return document.getElementById('entry-my-workspaces') === null`), true);
    await clickButton(app, 'Switch workspace');
    await showEntry(app);
    const home = await card(app, 'Home');
    assert.equal(home.badge, 'Local');
    assert.equal(home.detail, 'Only on this device');
    assert.ok(home.used.startsWith(`Last used: ${today()}, `), home.used);
    assert.equal(home.label, 'Open Home');
    await shot(app, 'a local workspace');
    await app.click('button[aria-label="Open Home"]');
    await inWorkspace(app, 'Home');
    await waitFor(() => hasAction(app, 'Water the plants'), { what: 'the action again' });
    await shot(app, 'the workspace opened again');
  } finally {
    await app.quit();
  }
});

test("signed in: the account's workspace not on this device, downloaded and opened from its dialog", async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  service.addVault({ ownerId: account.id, name: 'Team plans', lastUsedAt: new Date(Date.now() - 3 * 3_600_000).toISOString() });
  const app = await started(freshHome());
  try {
    await showEntry(app);
    await signInOnScreen(app, account.email);
    await showEntry(app);
    await waitFor(async () => (await card(app, 'Team plans')) !== null, { what: "the account's workspace" });
    const team = await card(app, 'Team plans');
    assert.equal(team.badge, 'In your account');
    assert.equal(team.detail, 'In your account · not downloaded here');
    assert.match(team.used, / - 3h ago$/);
    assert.equal(await textOf(app, '#entry-account-status'), null);
    assert.ok((await textOf(app, '.entry-header__email')).includes('ada@example.test'));
    await shot(app, 'signed in with a workspace in the account');
    // The same state in the dark theme, at the window's smallest size.
    await app.setWindowRect({ width: 900, height: 600 });
    assert.equal((await app.invoke('plugin:window|set_theme', { value: 'dark' })).ok, true);
    // The theme setting is "system": the app follows the desktop's preference.
    await waitFor(() => app.execute(`return document.documentElement.dataset.theme === 'dark'`), { what: 'the dark theme' });
    await shot(app, 'signed in, dark, 900x600');
    await app.click('button[aria-label="Open Team plans"]');
    await app.element('#open-workspace-dialog');
    await shot(app, 'download dialog');
    await app.click('#open-workspace-confirm');
    await inWorkspace(app, 'Team plans');
    await shot(app, 'downloaded and opened');
  } finally {
    await app.quit();
  }
});

test('with the account list failing, the status says so and a local workspace still opens', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const app = await started(freshHome());
  try {
    await showEntry(app);
    await signInOnScreen(app, account.email);
    await createLocal(app, 'Home');
    await inWorkspace(app, 'Home');
    service.fault('GET /api/vaults', { status: 503 });
    await clickButton(app, 'Switch workspace');
    await showEntry(app);
    await waitFor(async () => (await textOf(app, '#entry-account-status')) === ACCOUNT_UNCHECKED, { what: 'the account status' });
    const home = await card(app, 'Home');
    assert.deepEqual([home.badge, home.detail, home.disabled], ['Local', 'Only on this device', false]);
    await shot(app, 'account list failing');
    await app.click('button[aria-label="Open Home"]');
    await inWorkspace(app, 'Home');
  } finally {
    await app.quit();
  }
});

test('a ready workspace whose database file was removed: the card says the file is missing, Open disabled, and no file made', async () => {
  const paths = freshHome();
  let app = await started(paths);
  let id;
  try {
    await showEntry(app);
    await createLocal(app, 'Home');
    await inWorkspace(app, 'Home');
    await waitFor(async () => (await catalog(app)).workspaces[(await catalog(app)).active]?.initialization?.state === 'ready', {
      what: 'the copy marked complete',
    });
    id = (await catalog(app)).active;
  } finally {
    await app.quit();
  }
  const file = workspaceDatabase(paths, id);
  assert.equal(sqlite3(file, "SELECT count(*) AS n FROM workspace_flat_entries WHERE bucket = 'meta'")[0].n, 1);
  for (const suffix of ['', '-wal', '-shm']) rmSync(file + suffix, { force: true });

  app = await started(paths);
  try {
    // The active copy cannot be opened; the way out leads to the entry screen.
    await clickButton(app, 'Choose a workspace');
    await showEntry(app);
    const home = await card(app, 'Home');
    assert.deepEqual(
      [home.badge, home.detail, home.button, home.disabled],
      ['Local', 'Its database file is missing from this device, so it cannot be opened', 'Open', true],
    );
    await shot(app, 'removed database file');
  } finally {
    await app.quit();
  }
  // Looked at, never opened for writing: no new file in place of the lost one.
  assert.equal(existsSync(file), false);
});

test('"Team" refused as a synced workspace stays kept on this device; "Home" made local afterwards is a workspace of its own that opens', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const app = await started(freshHome());
  try {
    await showEntry(app);
    await signInOnScreen(app, account.email);
    await showEntry(app);
    service.answerPublications({ code: 'invalid_name' });
    await app.click('#entry-new-workspace');
    await app.click('#new-workspace-mode-sync');
    await app.type('#new-workspace-name', 'Team');
    await app.click('#new-workspace-create');
    await app.element('#new-workspace-error');
    assert.match(await textOf(app, '#new-workspace-error'), /^Your account did not accept this workspace: it did not accept the workspace’s name\. It was kept on this device/);
    assert.equal(service.publicationCount(), 0);
    await shot(app, 'synced creation refused');

    // Team is made and its publication's: the dialog offers only closing, and a new one makes Home.
    assert.equal(await app.execute(`return document.querySelector('#new-workspace-create') === null`), true);
    await app.click('#new-workspace-cancel');
    await app.click('#entry-new-workspace');
    await app.click('#new-workspace-mode-local');
    await app.type('#new-workspace-name', 'Home');
    await app.click('#new-workspace-create');
    await inWorkspace(app, 'Home');
    const stored = await catalog(app);
    // The refused one was handed to publication, so it is no draft to replace: its copy, as its sentence said, is kept.
    assert.deepEqual(Object.values(stored.workspaces).map((entry) => entry.name).sort(), ['Home', 'Team']);
    assert.equal(stored.workspaces[stored.active].name, 'Home');
    assert.equal(stored.workspaces[stored.active].vault.memberAccountId, undefined);
    await shot(app, 'local workspace made after a refused synced one');

    await clickButton(app, 'Switch workspace');
    await showEntry(app);
    assert.deepEqual(await texts(app, '#entry-workspace-gallery article h3'), ['Home', 'Team']);
    assert.deepEqual(await texts(app, '#entry-workspace-gallery article .entry-card__detail'), [
      'Only on this device',
      'Not published · open it, then Settings, Sync diagnostics',
    ]);
    assert.equal(service.publicationCount(), 0);
    await shot(app, 'the refused one kept beside the local one');
  } finally {
    await app.quit();
  }
});
