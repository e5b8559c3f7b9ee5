// Sync recovering by itself in the real app against the service stub, each
// outcome checked in the database file and in the stub's own rows: a
// download of 3,000 rows whose second page fails once (a 503, a body cut
// half way) completes without a click; a download killed half way continues
// on the first reopen after the restart; an edit in flight when the app is
// killed reaches the stub after the restart without waiting out the dead
// run's lease.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, waitFor, workspaceBucket, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const PASSWORD = 'correct horse battery staple';
const PAGES = 'GET /api/vaults/:id/bootstrap/:token/:page';
const BOOTSTRAP = 'POST /api/vaults/:id/bootstrap';
const RUN = 'POST /api/vaults/:id/run';
const ROWS = 3_000;
// The stub's page size: 3,000 rows make six pages.
const PAGE_COUNT = 6;

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const textOf = async (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const shot = (app, name) => app.screenshot(`sync-recovery ${name}`);
// The list draws only the rows in view; each row says how many the list holds.
const listed = (app) => app.execute(`return Number(document.querySelector('.actions__list li')?.getAttribute('aria-setsize') ?? 0)`);
const actions = (count) => Array.from({ length: count }, (_, n) => ({ id: `a${n}`, title: `Action ${n + 1}` }));

const bucketOf = workspaceBucket;
const metaOf = (file) => bucketOf(file, 'meta')[0][1];
/** The pages the stub answered whole, by number, from the request `from` on. */
const pagesServed = (from = 0) =>
  service.requests
    .slice(from)
    .filter((request) => request.route === PAGES && request.status === 200 && request.dropped === undefined)
    .map((request) => Number(request.path.split('/').pop()));

// Killed as a crash kills it: nothing of the page runs after this.
async function crash(app) {
  process.kill(Number(readFileSync(join(app.paths.home, 'app.pid'), 'utf8')), 'SIGKILL');
  assert.equal(await app.exitStatus(), 128 + 9, 'the app died of the signal');
  await app.quit();
}

async function signIn(app, email) {
  await nativeStore(app);
  await app.element('#entry-my-workspaces');
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', email);
  await app.type('#password-sign-in-password', PASSWORD);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
}

// An account with one vault of `rows` actions, and the app signed in on the entry screen.
async function signedIn(name, rows) {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const vault = service.addVault({ ownerId: account.id, name });
  service.seedVaultRows(vault.id, 'actions', rows);
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
  } catch (error) {
    await app.quit();
    throw error;
  }
  return { app, paths, vault };
}

async function openCard(app, name) {
  const selector = `button[aria-label="Open ${name}"]`;
  await waitFor(() => app.execute(`const b = document.querySelector(arguments[0]); return b !== null && !b.disabled`, selector), {
    what: `the card of ${name}`,
  });
  await app.click(selector);
}

async function inWorkspace(app, name, rows) {
  await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: `the workspace screen of ${name}`, timeout: 60_000 });
  await waitFor(async () => (await listed(app)) === rows, { what: `the ${rows} actions`, timeout: 60_000 });
}

// Every row of the vault once in the file, the canonical state at the stub's sequence, nothing left staged.
function assertWholeCopy(file, vault) {
  const records = bucketOf(file, 'records');
  assert.equal(records.length, ROWS);
  assert.equal(new Set(records.map(([key]) => key)).size, ROWS);
  assert.deepEqual(Object.fromEntries(records), service.vaultFeed(vault.id).rows);
  assert.equal(bucketOf(file, 'revisions').length, ROWS);
  const meta = metaOf(file);
  assert.equal(meta.cursor, service.vaultFeed(vault.id).seq);
  assert.equal(meta.initialized, true);
  assert.deepEqual(bucketOf(file, 'staging'), []);
}

for (const [fault, spec, shown] of [
  ['a 503', { status: 503 }, 'a 503 on the second page'],
  ['a body cut half way', { drop: 'mid-body' }, 'a cut second page'],
]) {
  test(`a download of 3,000 rows whose second page answers ${fault} once completes without a click`, async () => {
    const { app, paths, vault } = await signedIn('Field notes', actions(ROWS));
    try {
      // The page held a moment first, so the dialog's wait can be seen.
      service.fault(PAGES, { ...spec, delayMs: 400, times: 1, params: { page: 1 } });
      await openCard(app, 'Field notes');
      await app.element('#open-workspace-dialog');
      await app.click('#open-workspace-confirm');
      await waitFor(async () => (await textOf(app, '#open-workspace-retrying')) !== null, { what: 'the dialog saying it tries again' });
      assert.match(await textOf(app, '#open-workspace-retrying'), /^Trying again in a moment: .+ What was downloaded so far is kept\.$/);
      await shot(app, `download trying again after ${shown}`);
      await inWorkspace(app, 'Field notes', ROWS);
      await shot(app, `download complete after ${shown}`);

      assert.deepEqual(pagesServed(), [0, 1, 2, 3, 4, 5]);
      assert.equal(service.requestsTo(BOOTSTRAP).length, 1);
      const active = (await catalog(app)).active;
      assert.equal((await catalog(app)).workspaces[active].initialization.state, 'ready');
      assertWholeCopy(workspaceDatabase(paths, active), vault);
    } finally {
      await app.quit();
    }
  });
}

test('a download killed half way continues on the first reopen after the restart', async () => {
  const { app, paths, vault } = await signedIn('Field notes', actions(ROWS));
  let second;
  try {
    // The fourth page is held: three are staged when the app dies.
    service.fault(PAGES, { delayMs: 60_000, times: 1, params: { page: 3 } });
    await openCard(app, 'Field notes');
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    await waitFor(() => service.requests.some((request) => request.route === PAGES && request.path.endsWith('/3')), { what: 'the fourth page asked' });
    const workspace = Object.keys((await catalog(app)).workspaces)[0];
    const file = workspaceDatabase(paths, workspace);
    await waitFor(() => bucketOf(file, 'staging').length === 4, { what: 'three pages and the checkpoint staged' });
    await crash(app);

    const { lease } = metaOf(file);
    assert.ok(lease !== null, "the dead run's lease is still in the file");
    const mark = service.requests.length;
    second = await launchApp({ paths });
    await second.element('#entry-my-workspaces');
    await waitFor(async () => (await textOf(second, '#entry-workspace-gallery'))?.includes('Download incomplete · open to retry'), {
      what: 'the incomplete card',
    });
    const clicked = Date.now();
    assert.ok(clicked < lease.until, `the reopen comes while the dead lease would still hold (${lease.until - clicked} ms left)`);
    await openCard(second, 'Field notes');
    await shot(second, 'download continued after the crash');
    await inWorkspace(second, 'Field notes', ROWS);
    assert.equal(await textOf(second, '#open-workspace-error'), null);

    // The first reopen took the download over at the fourth page: no new transfer, no page twice.
    assert.deepEqual(pagesServed(mark), [3, 4, 5]);
    assert.equal(service.requestsTo(BOOTSTRAP).length, 1);
    const resumed = service.requests.slice(mark).find((request) => request.route === PAGES);
    assert.ok(resumed.at < lease.until, `the download went on ${lease.until - resumed.at} ms before the dead lease ran out (${resumed.at - clicked} ms after the click)`);
    assertWholeCopy(file, vault);
  } finally {
    await app.quit();
    await second?.quit();
  }
});

test("an edit in flight when the app is killed reaches the stub after the restart, before the dead run's lease runs out", async () => {
  const { app, paths, vault } = await signedIn('Home plans', actions(3));
  let second;
  try {
    await openCard(app, 'Home plans');
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    await inWorkspace(app, 'Home plans', 3);
    const file = workspaceDatabase(paths, (await catalog(app)).active);

    // The delivery is held at the stub: the app dies with the edit sent and its lease taken.
    service.fault(RUN, { delayMs: 60_000, times: 1 });
    const field = 'input[aria-label="Title of Action 2"]';
    const length = await app.execute(`return document.querySelector(arguments[0]).value.length`, field);
    await app.type(field, `\uE010${'\uE003'.repeat(length)}Edited before the crash\uE007`);
    await waitFor(() => service.requestsTo(RUN).length === 1, { what: 'the edit sent' });
    await waitFor(() => bucketOf(file, 'outbox').some(([, entry]) => entry.status === 'sent'), { what: 'the edit marked sent' });
    await crash(app);
    const { lease } = metaOf(file);
    assert.ok(lease !== null, "the dead run's lease is still in the file");

    const mark = service.requests.length;
    second = await launchApp({ paths });
    await inWorkspace(second, 'Home plans', 3);
    await waitFor(() => service.vaultFeed(vault.id).rows['actions/a1']?.title === 'Edited before the crash', {
      what: 'the edit at the stub',
      timeout: 30_000,
    });
    const delivered = service.requests.slice(mark).find((request) => request.route === RUN && request.status === 200);
    assert.ok(delivered, 'the restarted app delivered the edit');
    assert.ok(delivered.at < lease.until, `delivered ${lease.until - delivered.at} ms before the dead lease would have run out`);
    // Once: the held request never reached the route, and the stub applied the resent one.
    assert.equal(service.vaultRunStats(vault.id).applied, 1);
    await waitFor(() => bucketOf(file, 'outbox').length === 0, { what: 'the outbox drained' });
    assert.deepEqual(bucketOf(file, 'rejected'), []);
    assert.equal(Object.fromEntries(bucketOf(file, 'records'))['actions/a1'].title, 'Edited before the crash');
    await shot(second, 'edit delivered after the crash');
  } finally {
    await app.quit();
    await second?.quit();
  }
});
