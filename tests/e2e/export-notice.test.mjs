// Exports in the real app, as the user makes them: Settings, then Export.
// The copy lands in the recovery folder (read here by Node), the export
// notice shows its path and offers Show in folder (a stub file manager on
// the run's private bus), Save As (answered by the test build's dialog
// answers) and dismiss; signed in to the account of a bound workspace, the
// server's bytes are what is saved.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { canStubFileManager, startFileManagerStub } from './file-manager-stub.mjs';
import { freshHome, inPage, launchApp, sleep, waitFor } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const COPY_REMAINS = ' Your verified copy remains saved at the location above.';
const service = useServiceStub({ emptyRecord: false });

const paths = freshHome();
const answers = join(paths.home, 'dialog-answers.txt');
const recoveryDir = join(paths.data, 'com.halvane.desktop', 'recovery-exports');
const outside = join(paths.home, 'elsewhere');
mkdirSync(outside);

// Rows of several tables as the engine holds them: a join table's rows with
// their pair out of order, ids that sort as text, and the fields an export drops.
const RECORDS = {
  'actions/10': { id: '10', title: 'Book the ferry', done: false, sort_order: 1, user_id: 'u-1', deleted_at: null },
  'actions/9': { title: 'Pack', id: '9', done: true, sort_order: 0, user_id: 'u-1', client_updated_at: '2026-12-01T10:00:00.000Z' },
  'actions/old': {
    id: 'old',
    title: 'Gone',
    done: false,
    sort_order: 2,
    deleted_at: '2026-12-02T10:00:00.000Z',
    deleted_client_at: '2026-12-02T10:00:00.000Z',
  },
  'tags/t1': { name: 'travel', id: 't1', Colour: 'blue' },
  'action_tags/9/t1': { tag_id: 't1', action_id: '9', user_id: 'u-1' },
  'action_tags/10/t1': { tag_id: 't1', action_id: '10' },
};
const localEntry = (name) => ({ name, vault: { syncIntent: 'off' }, initialization: { state: 'ready' } });

let app;
test.before(async () => {
  writeFileSync(answers, '');
  app = await launchApp({ paths, args: [`--halvane-test-dialog-answers=${answers}`] });
  await inPage(
    app,
    `const session = await h.engineSession();
     await session.seedWorkspace('w1', { initialized: true, records: arguments[0] });
     await session.seedWorkspace('w2', { initialized: true, records: {} });`,
    RECORDS,
  );
  await openCatalog({ version: 1, active: 'w1', workspaces: { w1: localEntry('Trip'), w2: localEntry('Garden') } });
});
test.after(() => app?.quit());

// Writes the catalog and loads the page anew, so start-up opens its active workspace.
async function openCatalog(catalog, { theme = 'light' } = {}) {
  await app.execute(
    `localStorage.setItem(arguments[0], arguments[1]); localStorage.setItem('appearance.local', arguments[2]);`,
    CATALOG_KEY,
    JSON.stringify(catalog),
    theme,
  );
  await app.reload();
  await app.element('.workspace-screen__settings');
}

const textOf = (selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const shownPath = () => app.execute(`return document.getElementById('desktop-export-path')?.textContent ?? null`);
const actionMessage = () => app.execute(`return document.getElementById('desktop-export-action-message')?.textContent ?? null`);
const noticeShown = () => app.execute(`return document.getElementById('desktop-export-notice') !== null`);
const answerDialogs = (...lines) => writeFileSync(answers, lines.map((line) => `${line}\n`).join(''));
const copies = () => (existsSync(recoveryDir) ? readdirSync(recoveryDir).sort() : []);
const sha256 = (file) => execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0];

// FNV-1a over UTF-16 code units, in exact integers.
function fnv1a(text) {
  let hash = 2166136261n;
  for (let i = 0; i < text.length; i++) hash = ((hash ^ BigInt(text.charCodeAt(i))) * 16777619n) % 2n ** 32n;
  return hash.toString(16).padStart(8, '0');
}

function localDate(moment) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${moment.getFullYear()}-${pad(moment.getMonth() + 1)}-${pad(moment.getDate())}`;
}

/** Opens the settings (when they are not open), clicks Export and waits for the notice of a new copy. */
async function exportFromSettings() {
  const before = await shownPath();
  if (await app.execute(`return document.getElementById('settings-export') === null`)) await app.click('.workspace-screen__settings');
  await app.click('#settings-export');
  await waitFor(
    async () => {
      const path = await shownPath();
      return path !== null && path !== before;
    },
    { what: 'the notice of the new copy' },
  );
  return shownPath();
}

test('Export in the settings saves the workspace as a verified copy, and the notice shows where', async () => {
  const started = new Date();
  const path = await exportFromSettings();
  const ended = new Date();
  assert.equal(dirname(path), recoveryDir);
  assert.match(basename(path), new RegExp(`^halvane-export-${localDate(started)}-\\d{19}-\\d+\\.json$`));

  const text = readFileSync(path, 'utf8');
  const document = JSON.parse(text);
  assert.equal(text, JSON.stringify(document, null, 2));
  assert.deepEqual(Object.keys(document), ['format', 'version', 'schema', 'exported_at', 'scope', 'note', 'data']);
  assert.match(document.exported_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  const at = Date.parse(document.exported_at);
  assert.ok(at >= started.getTime() - 1000 && at <= ended.getTime(), document.exported_at);

  const tables = document.schema.tables;
  assert.deepEqual(tables, [...tables].sort());
  assert.deepEqual(Object.keys(document.data), tables);
  assert.equal(document.schema.tablesHash, fnv1a(JSON.stringify({ tables })));
  assert.ok(tables.includes('action_tags') && tables.includes('kest_blocks'));

  // Ids by their text ("10" before "9"), key fields first, the rest by code units, four fields gone.
  const rows = (table) => document.data[table].map((row) => [Object.keys(row), row]);
  assert.deepEqual(rows('actions'), [
    [['id', 'done', 'sort_order', 'title'], { id: '10', done: false, sort_order: 1, title: 'Book the ferry' }],
    [['id', 'done', 'sort_order', 'title'], { id: '9', done: true, sort_order: 0, title: 'Pack' }],
    [['id', 'done', 'sort_order', 'title'], { id: 'old', done: false, sort_order: 2, title: 'Gone' }],
  ]);
  assert.deepEqual(rows('action_tags'), [
    [['action_id', 'tag_id'], { action_id: '10', tag_id: 't1' }],
    [['action_id', 'tag_id'], { action_id: '9', tag_id: 't1' }],
  ]);
  assert.deepEqual(rows('tags'), [[['id', 'Colour', 'name'], { id: 't1', Colour: 'blue', name: 'travel' }]]);
  assert.deepEqual(document.data.goals, []);

  assert.equal(await app.text('#desktop-export-notice h2'), 'Export saved and verified');
  assert.equal(await app.text('#desktop-export-reveal'), 'Show in folder');
  assert.equal(await app.text('#desktop-export-save-as'), 'Save As…');
  await app.screenshot('export-notice-settings-light');
});

test('Show in folder without a file manager says so; with one it shows the copy', async () => {
  const path = await shownPath();
  await app.click('#desktop-export-reveal');
  await waitFor(async () => (await actionMessage()) !== null, { what: 'the outcome of the reveal', timeout: 40_000 });
  assert.equal(await actionMessage(), 'The action could not finish.' + COPY_REMAINS);
  await app.screenshot('export-notice-reveal-failed');

  if (!canStubFileManager) return;
  const stub = await startFileManagerStub(paths.home);
  try {
    await app.click('#desktop-export-reveal');
    await waitFor(() => stub.calls().length > 0, { what: 'the file manager call' });
    await waitFor(async () => (await actionMessage()) === null, { what: 'the message to clear' });
    assert.deepEqual(stub.calls(), [{ method: 'ShowItems', args: [[`file://${realpathSync(path)}`], ''] }]);
  } finally {
    await stub.stop();
  }
});

test('Save As writes the same bytes where the dialog chose; a cancel says so and writes nothing', async () => {
  const path = await shownPath();
  const destination = join(outside, 'my export.json');
  answerDialogs(destination, 'cancel');
  await app.click('#desktop-export-save-as');
  await waitFor(async () => (await actionMessage()) !== null, { what: 'the outcome of Save As' });
  assert.equal(await actionMessage(), 'Additional copy saved. Your verified copy is also kept at the location above.');
  assert.equal(sha256(destination), sha256(path));

  await app.click('#desktop-export-save-as');
  await waitFor(async () => (await actionMessage())?.startsWith('Save As cancelled'), { what: 'the cancel' });
  assert.equal(await actionMessage(), 'Save As cancelled. Your verified copy is kept at the location above.');
  assert.deepEqual(readdirSync(outside), ['my export.json']);
  assert.equal(readFileSync(answers, 'utf8'), '');
});

test('the notice stays across a workspace switch until it is dismissed', async () => {
  const path = await shownPath();
  await app.execute(`window.dispatchEvent(new CustomEvent('kest:vault-link', { detail: 'w2' }))`);
  await waitFor(async () => (await textOf('.workspace-screen__name')) === 'Garden', { what: 'the second workspace' });
  assert.equal(await shownPath(), path);
  await app.click('#desktop-export-dismiss');
  await waitFor(async () => !(await noticeShown()), { what: 'the notice to go' });
  // The file stays.
  assert.ok(existsSync(path));

  // Dark, at the window's smallest size: the next export shows a fresh notice.
  await openCatalog({ version: 1, active: 'w1', workspaces: { w1: localEntry('Trip'), w2: localEntry('Garden') } }, { theme: 'dark' });
  await app.setWindowRect({ width: 900, height: 600 });
  await exportFromSettings();
  assert.equal(await actionMessage(), null);
  await sleep(200);
  await app.screenshot('export-notice-settings-dark-900x600');
  // Scrolled to its end, the page's Export button is clear of the notice.
  const overlap = await app.execute(`const body = document.querySelector('.workspace-screen__body:not([hidden])');
    body.scrollTop = body.scrollHeight;
    const button = document.getElementById('settings-export').getBoundingClientRect();
    return button.bottom - document.getElementById('desktop-export-notice').getBoundingClientRect().top;`);
  assert.ok(overlap <= 0, `the Export button ends ${overlap}px below the notice's top`);
  await app.screenshot('export-notice-settings-dark-900x600-scrolled');
  await app.setWindowRect({ width: 1280, height: 800 });
});

test('signed in to the bound workspace’s account, the server’s bytes are saved unchanged; a page instead of JSON is refused', async () => {
  const account = service.addAccount({ email: 'ada@example.test' });
  await nativeStore(app);
  await inPage(app, `await h.account.signInToShownAccount(arguments[0], 'password');`, account.email);
  const binding = { id: 'vault-1', incarnation: 'inc-1', accountId: account.id };
  await inPage(
    app,
    `const session = await h.engineSession(); await session.seedWorkspace('b1', { binding: arguments[0], initialized: true, records: {}, cursor: 1 });`,
    binding,
  );
  const entry = {
    name: 'Team',
    vault: { remote: { id: binding.id, incarnation: binding.incarnation }, memberAccountId: account.id, syncIntent: 'on' },
    initialization: { state: 'ready' },
  };
  await openCatalog({ version: 1, active: 'b1', workspaces: { b1: entry }, entryChoices: { [account.id]: 'b1' } });
  await nativeStore(app);
  await waitFor(async () => (await textOf('.workspace-screen__name')) === 'Team', { what: 'the bound workspace' });

  // Spaced as a server writes it, with characters beyond ASCII.
  const body = Buffer.from('{ "format":"halvane-server-export" ,\n  "owner" : "Zoë"\t}\n');
  service.route('GET /api/export', () => ({ status: 200, bytes: body, headers: { 'content-type': 'application/json' } }));
  const path = await exportFromSettings();
  assert.deepEqual(readFileSync(path), body);
  assert.equal(service.requestsTo('GET /api/export').length, 1);

  const before = copies();
  service.route('GET /api/export', () => ({
    status: 200,
    bytes: '<!doctype html><title>Wi-Fi sign-in</title>',
    headers: { 'content-type': 'text/html' },
  }));
  await app.click('#settings-export');
  await waitFor(() => app.execute(`return document.getElementById('settings-export-error')?.textContent ?? null`), { what: 'the refusal' });
  assert.equal(await app.text('#settings-export-error'), 'The export could not be prepared. Try again in a moment.');
  assert.deepEqual(copies(), before);
  assert.equal(await shownPath(), path);
  await app.screenshot('export-settings-server-refused');
});
