// Queued edits of a bound workspace delivered to the service stub in the real
// app: an edit typed on the workspace screen reaches the vault and comes back
// through the feed; a burst of edits drains without a full hydration; a
// rejected edit takes its dependant off the screen and its reports reach the
// service with only their sanitised fields.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, inPage, launchApp, waitFor, workspaceBucket, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const PASSWORD = 'correct horse battery staple';
const RUN = 'POST /api/vaults/:id/run';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const textOf = async (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const titles = (app) => app.execute(`return [...document.querySelectorAll('input.action__title')].map((input) => input.value).sort()`);
// The list draws only the rows in view; each row says how many the list holds.
const listed = (app) => app.execute(`return Number(document.querySelector('.actions__list li')?.getAttribute('aria-setsize') ?? 0)`);
const hydrations = (app) => inPage(app, 'return h.fullHydrationCount();');
const actions = (count) => Array.from({ length: count }, (_, n) => ({ id: `a${n}`, title: `Action ${n + 1}` }));

// Signed in on the entry screen, the vault downloaded and open.
async function openVault(name, rows) {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const vault = service.addVault({ ownerId: account.id, name });
  service.seedVaultRows(vault.id, 'actions', rows);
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
    const card = `button[aria-label="Open ${name}"]`;
    await waitFor(() => app.execute(`const b = document.querySelector(arguments[0]); return b !== null && !b.disabled`, card), { what: 'the card' });
    await app.click(card);
    await app.element('#open-workspace-dialog');
    await app.click('#open-workspace-confirm');
    await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: 'the workspace screen' });
    await waitFor(async () => (await listed(app)) === rows.length, { what: 'the downloaded actions' });
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    return { app, vault, file };
  } catch (error) {
    // A failed opening leaves no app (and no WebDriver session) behind for the next test.
    await app.quit();
    throw error;
  }
}

async function retitle(app, from, to) {
  const selector = `input[aria-label="Title of ${from}"]`;
  // A long list runs past the window and draws only the rows in view: it is
  // scrolled, half a view at a time and round again from the top, until the
  // row is drawn, which is then brought into view to be typed in.
  await waitFor(
    () =>
      app.execute(
        `const field = document.querySelector(arguments[0]);
         if (field !== null) { field.scrollIntoView({ block: 'center' }); return true; }
         const list = document.querySelector('.actions__scroller');
         list.scrollTop = list.scrollTop + list.clientHeight >= list.scrollHeight ? 0 : list.scrollTop + list.clientHeight / 2;
         return false;`,
        selector,
      ),
    { what: `the row of ${from}` },
  );
  // Erased key by key, as a user would: a cleared field that got no input
  // event can be rendered back by a refresh arriving from the runner.
  const length = await app.execute(`return document.querySelector(arguments[0]).value.length`, selector);
  await app.type(selector, `\uE010${'\uE003'.repeat(length)}${to}\uE007`);
}

test('an edit typed on the screen reaches the vault and returns through the feed', async () => {
  const { app, vault, file } = await openVault('Team plans', actions(3));
  try {
    await retitle(app, 'Action 2', 'Sent and back');
    await waitFor(() => service.vaultFeed(vault.id).rows['actions/a1']?.title === 'Sent and back', {
      what: 'the edit in the vault',
      timeout: 15_000,
    });
    await waitFor(() => workspaceBucket(file, 'outbox').length === 0, { what: 'the retired entry', timeout: 15_000 });
    const [[, record]] = workspaceBucket(file, 'records').filter(([key]) => key === 'actions/a1');
    assert.equal(record.title, 'Sent and back');
    assert.equal(workspaceBucket(file, 'meta')[0][1].cursor, service.vaultFeed(vault.id).seq);
    assert.deepEqual(await titles(app), ['Action 1', 'Action 3', 'Sent and back']);
    await app.screenshot('vault-delivery edit delivered');
  } finally {
    await app.quit();
  }
});

test('25 edits of distinct rows drain without a full hydration', async () => {
  const { app, vault, file } = await openVault('Many', actions(25));
  try {
    // The next pass is held at its first request while the edits are typed:
    // a change of the runner that lands while the engine has a write in
    // flight is taken over by a full hydration, by the engine's design, and
    // typing is not what is measured here.
    service.fault('GET /api/vaults/:id/writer-policy', { delayMs: 6_000, times: 1 });
    const before = await hydrations(app);
    for (let n = 1; n <= 25; n++) await retitle(app, `Action ${n}`, `Done ${n}`);
    await waitFor(() => workspaceBucket(file, 'outbox').length === 0, { what: 'an empty outbox', timeout: 60_000 });
    const rows = service.vaultFeed(vault.id).rows;
    assert.deepEqual(
      Array.from({ length: 25 }, (_, n) => rows[`actions/a${n}`].title),
      Array.from({ length: 25 }, (_, n) => `Done ${n + 1}`),
    );
    assert.equal(await hydrations(app), before);
    assert.equal(service.vaultRunStats(vault.id).applied, 25);
  } finally {
    await app.quit();
  }
});

test("a rejected edit's dependant leaves the screen, and their reports carry only the sanitised fields", async () => {
  const { app, vault, file } = await openVault('Rejects', actions(1));
  try {
    // Held while both edits are made, so they are queued together.
    service.fault(RUN, { status: 503 });
    await app.type('input[aria-label="New action"]', 'Secret title\uE007');
    await waitFor(async () => (await titles(app)).includes('Secret title'), { what: 'the new action' });
    await retitle(app, 'Secret title', 'Secret renamed');
    await waitFor(() => workspaceBucket(file, 'outbox').length === 2, { what: 'both edits queued' });
    await app.screenshot('vault-delivery before the rejection');

    service.answerVaultRuns(vault.id, { code: 'invalid_item' });
    service.clearFaults();
    await waitFor(async () => !(await titles(app)).some((title) => title.startsWith('Secret')), { what: 'the rows gone', timeout: 30_000 });
    assert.deepEqual(await titles(app), ['Action 1']);
    assert.deepEqual(workspaceBucket(file, 'outbox'), []);
    const rejected = workspaceBucket(file, 'rejected');
    assert.deepEqual(rejected.map(([, record]) => record.reason).sort(), ['dependency_not_applied', 'invalid_item']);
    await app.screenshot('vault-delivery rejected edit gone');

    await waitFor(() => service.vaultReports(vault.id).length === 2, { what: 'the two reports', timeout: 30_000 });
    for (const report of service.vaultReports(vault.id)) {
      assert.deepEqual(
        Object.keys(report)
          .filter((key) => key !== 'request_hash')
          .sort(),
        ['action', 'cutoverId', 'incarnation', 'operation_id', 'protocol', 'reason'],
      );
      assert.equal(report.incarnation, vault.incarnation);
      assert.doesNotMatch(JSON.stringify(report), /Secret/);
    }
    assert.deepEqual(
      service
        .vaultReports(vault.id)
        .map((report) => report.action)
        .sort(),
      ['create_action', 'update_action'],
    );
  } finally {
    await app.quit();
  }
});
