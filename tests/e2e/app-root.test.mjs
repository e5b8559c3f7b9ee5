// The interface's start-up in the real app: the entry gate between the entry
// screen and the app, the workspace session that opens the active workspace
// (local ones writable, bound ones read-only for nobody signed in), a switch
// by workspace link, sign-out back to the entry screen, the theme reaching
// the window, and the reload guard when a part of the interface is missing.
// Every text the root shows is recorded by the test build's document-start
// script (--halvane-test-record-texts), so a state shown for a moment is
// seen too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, inPage, launchApp, sleep, sqlite3, waitFor, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const RECORD_TEXTS = '--halvane-test-record-texts';
const CHECKING = 'Checking your workspaces…';
const ENTRY = 'Choose your workspace';
const READ_ONLY = 'This workspace is read-only here: sign in to its account to edit it. What it holds is kept as it is.';
// The Enter key as WebDriver types it.
const ENTER = '\uE007';

const service = useServiceStub({ emptyRecord: false });

const texts = (app) => app.execute('return [...(window.__HALVANE_ROOT_TEXTS__ ?? [])]');
const storedActions = (paths, workspace) =>
  sqlite3(workspaceDatabase(paths, workspace), "SELECT key, value FROM workspace_flat_entries WHERE bucket = 'records' AND key LIKE 'actions/%'").map(
    ({ value }) => JSON.parse(value),
  );
const localEntry = (name) => ({ name, vault: { syncIntent: 'off' }, initialization: { state: 'pending' } });

// Writes the catalog and loads the page anew, so start-up meets it.
async function withCatalog(app, catalog) {
  await app.execute(`localStorage.setItem(arguments[0], arguments[1])`, CATALOG_KEY, JSON.stringify(catalog));
  await app.reload();
}

const shown = (app, text) => waitFor(async () => (await texts(app)).some((seen) => seen.includes(text)), { what: `"${text}" on screen` });
const titles = (app) => app.execute(`return [...document.querySelectorAll('.action__title')].map((input) => input.value)`);
const textOf = (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? ''`, selector);
const ticked = (app) => app.execute(`return [...document.querySelectorAll('.action__done')].map((box) => box.checked)`);

test('a fresh install checks its workspaces, then shows the entry screen', async () => {
  const app = await launchApp({ args: [RECORD_TEXTS] });
  try {
    await shown(app, ENTRY);
    const seen = await texts(app);
    assert.equal(seen[0], CHECKING);
    assert.ok(seen.indexOf(CHECKING) < seen.findIndex((text) => text.includes(ENTRY)), JSON.stringify(seen));
    await app.screenshot('app-root-entry-screen');
  } finally {
    await app.quit();
  }
});

test('a local workspace opens straight in; actions typed, renamed and ticked survive a restart', async () => {
  const paths = freshHome();
  const first = await launchApp({ paths, args: [RECORD_TEXTS] });
  try {
    await withCatalog(first, { version: 1, active: 'w1', workspaces: { w1: localEntry('Home') } });
    await shown(first, 'No actions yet.');
    assert.ok(!(await texts(first)).some((text) => text.includes(ENTRY)), 'the entry screen never showed');
    await first.type('.actions__new', `Buy milk${ENTER}`);
    await first.type('.actions__new', `Call the plumber${ENTER}`);
    await waitFor(async () => (await titles(first)).length === 2, { what: 'two actions' });
    await first.clear('[aria-label="Title of Call the plumber"]');
    await first.type('[aria-label="Title of Call the plumber"]', `Call the electrician${ENTER}`);
    await first.click('[aria-label="Done: Buy milk"]');
    await waitFor(async () => (await ticked(first)).includes(true), { what: 'the tick' });
    // Every edit has reached storage once the journal holds none of it.
    await waitFor(() => first.execute(`return !Object.keys(localStorage).some((key) => key.startsWith('kest.flat-v1.journal.w1.'))`), {
      what: 'the writes to land',
    });
    await first.screenshot('app-root-workspace-screen');
  } finally {
    await first.close();
  }
  const stored = storedActions(paths, 'w1');
  assert.deepEqual(stored.map(({ title, done }) => [title, done]).sort(), [
    ['Buy milk', true],
    ['Call the electrician', false],
  ]);

  const second = await launchApp({ paths, args: [RECORD_TEXTS] });
  try {
    await waitFor(async () => (await titles(second)).length === 2, { what: 'the actions after the restart' });
    assert.deepEqual((await titles(second)).sort(), ['Buy milk', 'Call the electrician']);
    const catalog = JSON.parse(await second.execute(`return localStorage.getItem(arguments[0])`, CATALOG_KEY));
    assert.equal(catalog.workspaces.w1.initialization.state, 'ready', 'an opened local workspace is marked ready');
  } finally {
    await second.quit();
  }
});

test('a workspace link switches the open workspace behind the switch overlay', async () => {
  const app = await launchApp({ args: [RECORD_TEXTS] });
  try {
    await withCatalog(app, { version: 1, active: 'w1', workspaces: { w1: localEntry('Home'), w2: localEntry('Garden') } });
    await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === 'Home', { what: 'the first workspace' });
    await app.execute(`window.dispatchEvent(new CustomEvent('kest:vault-link', { detail: 'w2' }))`);
    await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === 'Garden', { what: 'the second workspace' });
    assert.ok(
      (await texts(app)).some((text) => text.includes('Saving drafts and opening workspace…')),
      'the overlay showed',
    );
    const catalog = JSON.parse(await app.execute(`return localStorage.getItem(arguments[0])`, CATALOG_KEY));
    assert.equal(catalog.active, 'w2');
    assert.equal(await app.execute(`return document.querySelector('[data-workspace-switch-overlay]') === null`), true);
  } finally {
    await app.quit();
  }
});

test('signed out, an active bound workspace whose attach is pending opens read-only and refuses edits', async () => {
  const paths = freshHome();
  const app = await launchApp({ paths, args: [RECORD_TEXTS] });
  const binding = { id: 'vault-1', incarnation: 'inc-1', accountId: 'account-1' };
  const records = { 'actions/a1': { id: 'a1', title: 'Plan the trip', done: false, sort_order: 0 } };
  try {
    await inPage(
      app,
      `const session = await h.engineSession(); await session.seedWorkspace('b1', { binding: arguments[0], initialized: true, records: arguments[1], cursor: 3 });`,
      binding,
      records,
    );
    const before = sqlite3(workspaceDatabase(paths, 'b1'), 'SELECT bucket, key, value FROM workspace_flat_entries ORDER BY bucket, key');
    const entry = {
      name: 'Shared plans',
      vault: { remote: { id: binding.id, incarnation: binding.incarnation }, memberAccountId: binding.accountId, syncIntent: 'on' },
      attach: { requestedAt: new Date().toISOString() },
      initialization: { state: 'ready' },
    };
    await withCatalog(app, { version: 1, active: 'b1', workspaces: { b1: entry } });
    await shown(app, READ_ONLY);
    await waitFor(async () => (await titles(app)).length === 1, { what: 'the seeded action' });
    const disabled = await app.execute(
      `return [...document.querySelectorAll('.actions__new, .action__title, .action__done, .action__delete')].map((control) => control.disabled)`,
    );
    assert.deepEqual(disabled, [true, true, true, true]);
    // The keyboard's undo is refused too; nothing reaches the database.
    await app.execute(`document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', ctrlKey: true, bubbles: true }))`);
    await app.execute(`document.querySelector('.action__done').click()`);
    await sleep(300);
    assert.deepEqual(await ticked(app), [false]);
    await app.screenshot('app-root-read-only');
    const after = sqlite3(workspaceDatabase(paths, 'b1'), 'SELECT bucket, key, value FROM workspace_flat_entries ORDER BY bucket, key');
    assert.deepEqual(after, before);
  } finally {
    await app.quit();
  }
});

test('signing out of a bound workspace ends on the entry screen with no active workspace', async () => {
  const account = service.addAccount({ email: 'ada@example.test' });
  const app = await launchApp({ args: [RECORD_TEXTS] });
  try {
    await nativeStore(app);
    await inPage(app, `await h.account.signInToShownAccount(arguments[0], 'password');`, account.email);
    const binding = { id: 'vault-2', incarnation: 'inc-2', accountId: account.id };
    await inPage(
      app,
      `const session = await h.engineSession(); await session.seedWorkspace('b2', { binding: arguments[0], initialized: true, records: {}, cursor: 1 });`,
      binding,
    );
    const entry = {
      name: 'Team',
      vault: { remote: { id: binding.id, incarnation: binding.incarnation }, memberAccountId: account.id, syncIntent: 'on' },
      initialization: { state: 'ready' },
    };
    await withCatalog(app, { version: 1, active: 'b2', workspaces: { b2: entry }, entryChoices: { [account.id]: 'b2' } });
    await nativeStore(app);
    await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === 'Team', { what: 'the bound workspace' });
    assert.equal(await app.execute(`return document.querySelector('.actions__new').disabled`), false, 'its member signed in may edit');

    await inPage(app, `await h.account.signOutAccount();`);
    await waitFor(async () => (await textOf(app, 'h1')) === ENTRY, { what: 'the entry screen' });
    const catalog = JSON.parse(await app.execute(`return localStorage.getItem(arguments[0])`, CATALOG_KEY));
    assert.equal(catalog.active, null);
  } finally {
    await app.quit();
  }
});

test('the device’s dark mode sets the document’s theme and the window’s, on the entry screen and the workspace screen', async () => {
  const app = await launchApp({ args: [RECORD_TEXTS] });
  try {
    await app.execute(`localStorage.setItem('appearance.local', 'dark')`);
    await app.reload();
    await waitFor(async () => (await app.execute('return document.documentElement.dataset.theme')) === 'dark', { what: 'the dark theme' });
    assert.equal(await app.execute(`return document.querySelector('meta[name="theme-color"]').content`), '#121416');
    await waitFor(async () => (await app.invoke('plugin:window|theme')).value === 'dark', { what: "the window's theme" });
    await app.screenshot('app-root-entry-screen-dark');
    // The workspace screen in the dark theme at the window's smallest size.
    await withCatalog(app, { version: 1, active: 'w1', workspaces: { w1: localEntry('Home') } });
    await app.type('.actions__new', `Water the plants${ENTER}`);
    await waitFor(async () => (await titles(app)).length === 1, { what: 'the action' });
    await app.setWindowRect({ width: 900, height: 600 });
    await sleep(300);
    assert.equal(await app.execute('return document.documentElement.dataset.theme'), 'dark');
    await app.screenshot('app-root-workspace-screen-dark-900x600');
  } finally {
    await app.quit();
  }
});

test('a workspace screen that cannot load reloads the page once, then shows the error screen, whose Reload reloads', async () => {
  const app = await launchApp({ args: [RECORD_TEXTS, '--halvane-test-missing-path=/assets/workspace-screen'] });
  const loads = async () => Number(await app.execute(`return localStorage.getItem('kest:boot:count')`));
  try {
    const before = await loads();
    await withCatalog(app, { version: 1, active: 'w1', workspaces: { w1: localEntry('Home') } });
    await waitFor(async () => (await textOf(app, 'h1').catch(() => '')) === 'Something went wrong', { what: 'the error screen', timeout: 20_000 });
    // The test's own reload, then the guard's one.
    assert.equal(await loads(), before + 2, 'the guard reloaded once');
    const opened = before + 1;
    await app.screenshot('app-root-fatal-error');
    await app.click('.fatal-error button');
    await waitFor(async () => (await loads().catch(() => 0)) >= opened + 2, { what: 'the reload' });
  } finally {
    await app.quit();
  }
});
