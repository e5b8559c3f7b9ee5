// A workspace of the account downloaded and kept up to date, in the real app
// against the service stub, signed in on the entry screen: the download with
// its progress, what lands in the database file, another client's edit
// reaching the open workspace by a partial refresh, a download cancelled
// while the service fails and continued, and a resync that keeps a queued edit on screen;
// a download that this device cannot store, and one cancelled at its start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { freshHome, inPage, launchApp, sleep, sqlite3, waitFor, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const PASSWORD = 'correct horse battery staple';
const PAGES = 'GET /api/vaults/:id/bootstrap/:token/:page';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const textOf = async (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const shot = (app, name) => app.screenshot(`vault-sync ${name}`);
const titles = (app) => app.execute(`return [...document.querySelectorAll('input.action__title')].map((input) => input.value).sort()`);
const hydrations = (app) => inPage(app, 'return h.fullHydrationCount();');
const actions = (count, prefix = 'Action') => Array.from({ length: count }, (_, n) => ({ id: `a${n}`, title: `${prefix} ${n + 1}` }));

function bucketOf(file, bucket) {
  return sqlite3(file, `SELECT key, value FROM workspace_flat_entries WHERE bucket = '${bucket}' ORDER BY key`).map((row) => [
    row.key,
    JSON.parse(row.value),
  ]);
}

async function signedIn(vaults) {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const made = vaults.map(({ name, rows, pageSize }) => {
    const vault = service.addVault({ ownerId: account.id, name });
    service.seedVaultRows(vault.id, 'actions', rows);
    if (pageSize) service.setVaultPageSize(vault.id, pageSize);
    return vault;
  });
  const paths = freshHome();
  const app = await launchApp({ paths });
  await nativeStore(app);
  await app.element('#entry-my-workspaces');
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', account.email);
  await app.type('#password-sign-in-password', PASSWORD);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
  return { app, paths, account, vaults: made };
}

async function openCard(app, name) {
  const selector = `button[aria-label="Open ${name}"]`;
  await waitFor(() => app.execute(`const b = document.querySelector(arguments[0]); return b !== null && !b.disabled`, selector), {
    what: `the card of ${name}`,
  });
  await app.click(selector);
}

async function inWorkspace(app, name) {
  await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: `the workspace screen of ${name}` });
}

test("a workspace of the account is downloaded page by page, opens, and follows another client's edit without a full hydration", async () => {
  const { app, paths, vaults } = await signedIn([{ name: 'Team plans', rows: actions(5), pageSize: 2 }]);
  const [team] = vaults;
  try {
    // Slow pages, so the progress can be seen.
    service.fault(PAGES, { delayMs: 1_500, times: 2 });
    await openCard(app, 'Team plans');
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    await waitFor(async () => /Downloading… [1-9]\d*%/.test((await textOf(app, '.entry-dialog__progress label')) ?? ''), { what: 'the progress' });
    await shot(app, 'download in progress');
    await inWorkspace(app, 'Team plans');
    await waitFor(async () => (await titles(app)).length === 5, { what: 'the five actions' });
    await shot(app, 'the downloaded workspace');

    const active = (await catalog(app)).active;
    const file = workspaceDatabase(paths, active);
    assert.equal(bucketOf(file, 'records').length, 5);
    assert.deepEqual(bucketOf(file, 'revisions')[0], ['actions/a0', { table: 'actions', key: 'a0', revision: 1, deleted: false }]);
    const [[, meta]] = bucketOf(file, 'meta');
    assert.equal(meta.cursor, service.vaultFeed(team.id).seq);
    assert.equal(meta.initialized, true);
    assert.deepEqual(meta.binding, { id: team.id, incarnation: team.incarnation, accountId: team.ownerId });
    assert.deepEqual(bucketOf(file, 'staging'), []);
    assert.deepEqual((await catalog(app)).workspaces[active].initialization.state, 'ready');

    const before = await hydrations(app);
    service.editVaultRow(team.id, 'actions', { id: 'a2', title: 'Edited elsewhere' });
    await waitFor(async () => (await titles(app)).includes('Edited elsewhere'), { what: "the other client's edit", timeout: 15_000 });
    assert.equal(await hydrations(app), before);
    await shot(app, 'another client edit shown');
  } finally {
    await app.quit();
  }
});

test('a download cancelled while the service fails after two pages continues at the third', async () => {
  const { app, vaults } = await signedIn([{ name: 'Archive', rows: actions(6), pageSize: 2 }]);
  const [archive] = vaults;
  try {
    service.stopVaultPagesAt(archive.id, 2);
    await openCard(app, 'Archive');
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    // The download waits to try again while the user waits; Cancel ends it.
    await app.element('#open-workspace-retrying');
    assert.equal(
      await textOf(app, '#open-workspace-retrying'),
      'Trying again in a moment: the service could not answer. What was downloaded so far is kept.',
    );
    await app.click('#open-workspace-cancel');
    await app.element('#open-workspace-error');
    assert.match(await textOf(app, '#open-workspace-error'), /^The download was stopped\. What was downloaded so far is kept on this device/);
    await shot(app, 'download cut short');
    await app.click('#open-workspace-close');
    await waitFor(async () => (await textOf(app, '#entry-workspace-gallery'))?.includes('Download incomplete · open to retry'), {
      what: 'the incomplete card',
    });
    await shot(app, 'incomplete card');

    // Opening the unfinished copy continues its download.
    service.stopVaultPagesAt(archive.id, null);
    await openCard(app, 'Archive');
    await inWorkspace(app, 'Archive');
    await waitFor(async () => (await titles(app)).length === 6, { what: 'the six actions' });
    const fetched = service
      .requestsTo(PAGES)
      .filter((request) => request.status === 200)
      .map((request) => request.path.split('/').pop());
    assert.deepEqual(fetched, ['0', '1', '2']);
    assert.equal(service.requestsTo('POST /api/vaults/:id/bootstrap').length, 1);
  } finally {
    await app.quit();
  }
});

test('a resync replaces the canonical rows and keeps a queued edit shown', async () => {
  const { app, paths, vaults } = await signedIn([{ name: 'Home plans', rows: actions(3) }]);
  const [home] = vaults;
  try {
    await openCard(app, 'Home plans');
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    await inWorkspace(app, 'Home plans');
    await waitFor(async () => (await titles(app)).length === 3, { what: 'the three actions' });

    // Edited here and held in the queue: the service answers no delivery.
    service.fault('POST /api/vaults/:id/run', { status: 503 });
    await app.clear('input[aria-label="Title of Action 1"]');
    await app.type('input[aria-label="Title of Action 1"]', 'Mine, queued\uE007');
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    await waitFor(() => bucketOf(file, 'outbox').length === 1, { what: 'the queued edit' });

    service.editVaultRow(home.id, 'actions', { id: 'a2', title: 'Theirs, after the resync' });
    service.resyncVault(home.id);
    await waitFor(async () => (await titles(app)).includes('Theirs, after the resync'), { what: 'the resync', timeout: 15_000 });
    assert.deepEqual(await titles(app), ['Action 2', 'Mine, queued', 'Theirs, after the resync']);
    assert.equal(bucketOf(file, 'outbox').length, 1);
    assert.equal(bucketOf(file, 'meta')[0][1].cursor, service.vaultFeed(home.id).seq);
    await shot(app, 'resync keeps the queued edit');
  } finally {
    await app.quit();
  }
});

test('a download whose write on this device fails ends with a sentence of its own, and is not tried again', async () => {
  const { app, paths } = await signedIn([{ name: 'Attic', rows: actions(4), pageSize: 2 }]);
  let writer = null;
  try {
    // The first page is held back while another process takes the copy's write lock: the next write of the download then fails on this device.
    service.fault('POST /api/vaults/:id/bootstrap', { delayMs: 3_000, times: 1 });
    await openCard(app, 'Attic');
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    await waitFor(() => service.requestsTo('POST /api/vaults/:id/bootstrap').length === 1, { what: 'the held bootstrap' });
    const [id] = Object.entries((await catalog(app)).workspaces).find(([, entry]) => entry.name === 'Attic');
    writer = spawn('sqlite3', [workspaceDatabase(paths, id)], { stdio: ['pipe', 'ignore', 'ignore'] });
    writer.stdin.write('.timeout 5000\nBEGIN IMMEDIATE;\n');
    await waitFor(async () => (await textOf(app, '#open-workspace-error')) !== null, { what: 'the sentence', timeout: 20_000 });
    const sentence = await textOf(app, '#open-workspace-error');
    assert.match(sentence, /^The download stopped: this device could not store it \(.*locked.*\)\. What was downloaded so far is kept on this device; open the workspace to continue it\.$/);
    await shot(app, 'download stopped by this device');
    // No retry: nothing more is asked of the service.
    const asked = service.requests.filter((request) => request.path.startsWith('/api/vaults/')).length;
    await sleep(4_000);
    assert.equal(service.requests.filter((request) => request.path.startsWith('/api/vaults/')).length, asked);
    assert.equal(await app.execute(`return document.querySelector('#open-workspace-retrying') === null`), true);
    assert.equal(service.requestsTo(PAGES).length, 0);
  } finally {
    writer?.kill();
    await app.quit();
  }
});

test('Cancel pressed as the download starts ends it at once: no page is asked for', async () => {
  const { app } = await signedIn([{ name: 'Library', rows: actions(6), pageSize: 2 }]);
  try {
    await openCard(app, 'Library');
    await app.element('#open-workspace-dialog');
    // Cancel the moment it is offered, before the download's first request.
    const cancelledAt = await app.executeAsync(`
      document.querySelector('#open-workspace-confirm').click();
      for (;;) {
        const cancel = document.querySelector('#open-workspace-cancel');
        if (cancel !== null) { cancel.click(); return Date.now(); }
        await new Promise((resolve) => setTimeout(resolve, 0));
      }`);
    await app.element('#open-workspace-error');
    assert.match(await textOf(app, '#open-workspace-error'), /^The download was stopped\./);
    await sleep(2_000);
    const afterCancel = service.requests.filter((request) => request.path.startsWith('/api/vaults/') && request.at > cancelledAt + 50);
    assert.deepEqual(afterCancel.map((request) => `${request.method} ${request.path}`), []);
    assert.equal(service.requestsTo(PAGES).length, 0);
    await shot(app, 'download cancelled at its start');
  } finally {
    await app.quit();
  }
});
