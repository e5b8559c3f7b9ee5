// Workspaces that are not open keep syncing, in the real app against the
// service stub: an edit made just before a switch reaches the vault while
// the other workspace is open or the entry screen shows, another client's
// edit reaches the copy's database, once a sign-out has completed no vault
// request leaves, and a copy removed under its worker leaves no file.
import { existsSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, freshHome, sleep, waitFor, workspaceBucket, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const PASSWORD = 'correct horse battery staple';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const textOf = async (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const shownName = (app) => textOf(app, '.workspace-screen__name');
const vaultRequests = () => service.requests.filter((request) => request.path.startsWith('/api/vaults/'));
const requestsOf = (vault) => vaultRequests().filter((request) => request.path.startsWith(`/api/vaults/${vault.id}/`));
const feedTitles = (vault) =>
  Object.entries(service.vaultFeed(vault.id).rows)
    .filter(([key]) => key.startsWith('actions/'))
    .map(([, row]) => row.title);

async function openFromEntry(app, name) {
  const card = `button[aria-label="Open ${name}"]`;
  await waitFor(() => app.execute(`const b = document.querySelector(arguments[0]); return b !== null && !b.disabled`, card), {
    what: `the card of ${name}`,
  });
  await app.click(card);
  await app.element('#open-workspace-dialog');
  await app.click('#open-workspace-confirm');
  await waitFor(async () => (await shownName(app)) === name, { what: `${name} open` });
}

// Signed in on the entry screen, two of the account's workspaces downloaded,
// the second one open; answers the copies' ids and database files.
async function twoWorkspaces() {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const first = service.addVault({ ownerId: account.id, name: 'Camping' });
  const second = service.addVault({ ownerId: account.id, name: 'Garden' });
  service.seedVaultRows(first.id, 'actions', [{ id: 'c1', title: 'Find a site' }]);
  service.seedVaultRows(second.id, 'actions', [{ id: 'g1', title: 'Sow beans' }]);
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await nativeStore(app);
    await app.element('#entry-my-workspaces');
    await app.click('#entry-sign-in');
    await app.type('#password-sign-in-email', account.email);
    await app.type('#password-sign-in-password', PASSWORD);
    await app.click('#password-sign-in-submit');
    await app.element('#entry-sign-out');
    await openFromEntry(app, 'Camping');
    const firstId = (await catalog(app)).active;
    await app.click('.workspace-screen__switch');
    await app.element('#entry-my-workspaces');
    await openFromEntry(app, 'Garden');
    const secondId = (await catalog(app)).active;
    return {
      app,
      first: { vault: first, id: firstId, file: workspaceDatabase(paths, firstId) },
      second: { vault: second, id: secondId, file: workspaceDatabase(paths, secondId) },
    };
  } catch (error) {
    await app.quit();
    throw error;
  }
}

async function switchTo(app, id, name) {
  await app.execute(`window.dispatchEvent(new CustomEvent('kest:vault-link', { detail: arguments[0] }))`, id);
  await waitFor(async () => (await shownName(app)) === name, { what: `${name} open` });
}

// In the open workspace: a new action, until it is queued in the copy's database.
async function addAction(app, file, title) {
  await app.type('input[aria-label="New action"]', `${title}\uE007`);
  await waitFor(() => workspaceBucket(file, 'outbox').some(([, entry]) => JSON.stringify(entry).includes(title)), { what: `${title} queued` });
}

test('an edit made just before a switch reaches the vault, and another client’s edit reaches the copy, while another workspace is open', async () => {
  const { app, first, second } = await twoWorkspaces();
  try {
    await switchTo(app, first.id, 'Camping');
    // The open workspace's own pass is held at its first request, so the edit is still on this device when the switch comes.
    service.fault(`GET /api/vaults/${first.vault.id}/writer-policy`, { delayMs: 60_000, times: 1 });
    await waitFor(() => requestsOf(first.vault).some((request) => request.path.endsWith('/writer-policy') && request.status === undefined), {
      what: 'the held pass',
      timeout: 15_000,
    });
    await addAction(app, first.file, 'Pack the tent');
    assert.ok(!feedTitles(first.vault).includes('Pack the tent'));

    const switched = Date.now();
    await switchTo(app, second.id, 'Garden');
    await waitFor(() => feedTitles(first.vault).includes('Pack the tent'), {
      what: 'the edit in the vault',
      timeout: 10_000 - (Date.now() - switched),
    });
    assert.equal(await shownName(app), 'Garden');
    await waitFor(() => workspaceBucket(first.file, 'outbox').length === 0, { what: 'the retired entry', timeout: 45_000 });

    service.editVaultRow(first.vault.id, 'actions', { id: 'c1', title: 'Found a site' });
    const edited = Date.now();
    await waitFor(() => workspaceBucket(first.file, 'records').some(([key, record]) => key === 'actions/c1' && record.title === 'Found a site'), {
      what: "the other client's edit in the copy",
      timeout: 45_000,
      interval: 250,
    });
    assert.ok(Date.now() - edited < 45_000);
    assert.equal(await shownName(app), 'Garden');
    await app.screenshot('background-sync another workspace open');
  } finally {
    await app.quit();
  }
});

test('from the moment a sign-out has completed, no vault request leaves', async () => {
  const { app, first, second } = await twoWorkspaces();
  try {
    // A copy whose edit the service keeps refusing is visited at the short pace: the workers are busy when the sign-out comes.
    service.fault(`POST /api/vaults/${first.vault.id}/run`, { status: 503 });
    await switchTo(app, first.id, 'Camping');
    await addAction(app, first.file, 'Pack the tent');
    await switchTo(app, second.id, 'Garden');
    const before = requestsOf(first.vault).length;
    await waitFor(() => requestsOf(first.vault).length >= before + 4, { what: 'the worker at work', timeout: 20_000 });

    await app.click('.workspace-screen__switch');
    await app.element('#entry-sign-out');
    await app.click('#entry-sign-out');
    await app.element('#entry-sign-in');
    const signedOut = vaultRequests().length;
    await app.execute(`window.dispatchEvent(new Event('focus')); window.dispatchEvent(new Event('online'));`);
    // Longer than several passes at the short pace.
    await sleep(10_000);
    assert.deepEqual(
      vaultRequests()
        .slice(signedOut)
        .map((request) => `${request.method} ${request.path}`),
      [],
    );
    // The refused edit is still queued on this device.
    assert.equal(workspaceBucket(first.file, 'outbox').length, 1);
    await app.screenshot('background-sync signed out');
  } finally {
    await app.quit();
  }
});

test('an action added just before "Switch workspace" reaches the vault while the entry screen shows', async () => {
  const { app, first } = await twoWorkspaces();
  try {
    await switchTo(app, first.id, 'Camping');
    // The open workspace's own pass is held at its first request, so the edit is still on this device when the switch comes.
    service.fault(`GET /api/vaults/${first.vault.id}/writer-policy`, { delayMs: 60_000, times: 1 });
    await waitFor(() => requestsOf(first.vault).some((request) => request.path.endsWith('/writer-policy') && request.status === undefined), {
      what: 'the held pass',
      timeout: 15_000,
    });
    await addAction(app, first.file, 'Pack the stove');
    await app.click('.workspace-screen__switch');
    await app.element('#entry-my-workspaces');
    // The catalog still names the copy as active, and no session holds it: a worker delivers the edit.
    assert.equal((await catalog(app)).active, first.id);
    await waitFor(() => feedTitles(first.vault).includes('Pack the stove'), { what: 'the edit in the vault', timeout: 15_000 });
    await waitFor(() => workspaceBucket(first.file, 'outbox').length === 0, { what: 'the retired entry', timeout: 45_000 });
    assert.equal(await app.execute(`return document.querySelector('#entry-my-workspaces') !== null`), true);
    await app.screenshot('background-sync delivered from the entry screen');
  } finally {
    await app.quit();
  }
});

test('a synced copy removed while its worker’s request is held by the service leaves no file', async () => {
  const { app, first, second } = await twoWorkspaces();
  try {
    // Camping open, then Garden again: Camping's worker starts with a pass at once, which the service holds.
    await switchTo(app, first.id, 'Camping');
    await waitFor(() => requestsOf(first.vault).some((request) => request.path.endsWith('/writer-policy') && request.status === 200), {
      what: "the session's pass",
    });
    service.fault(`GET /api/vaults/${first.vault.id}/writer-policy`, { delayMs: 3_000, times: 5 });
    const switched = Date.now();
    await switchTo(app, second.id, 'Garden');
    await waitFor(
      () => requestsOf(first.vault).some((request) => request.path.endsWith('/writer-policy') && request.status === undefined && request.at >= switched),
      { what: "the worker's held request", timeout: 20_000 },
    );
    await app.executeAsync(
      `const lifecycle = await window.__HALVANE_TEST__.workspaceLifecycle();
       await lifecycle.removeWorkspaceCopy(arguments[0]);`,
      first.id,
    );
    assert.equal(existsSync(first.file), false);
    // The held answer comes and goes: nothing makes the file again.
    await sleep(5_000);
    assert.equal(existsSync(first.file), false);
    assert.equal((await catalog(app)).workspaces[first.id], undefined);
  } finally {
    await app.quit();
  }
});
