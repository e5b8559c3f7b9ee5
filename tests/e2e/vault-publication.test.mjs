// Publication in the real app against the service stub: a workspace created
// as synced on the entry screen becomes a vault of the account, its edits
// reach it, and another device (its own data folder, session bus and
// keyring) downloads it and follows its edits through the feed. A refused
// publication is taken back from the sync diagnostics page, keeping the
// edits made meanwhile, and so is one whose first snapshot never passes its
// check; a rejected write listed there is forgotten.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, launchApp, sqlite3, waitFor, workspaceBucket, workspaceDatabase } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const CATALOG_KEY = 'kest:flat-v1:workspaces';
const PASSWORD = 'correct horse battery staple';
const ENTER = '\uE007';

const service = useServiceStub({ emptyRecord: true });

const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const textOf = (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const titles = (app) => app.execute(`return [...document.querySelectorAll('input.action__title')].map((input) => input.value).sort()`);
const shown = (app, selector) => app.execute(`const e = document.querySelector(arguments[0]); return e !== null && !e.disabled`, selector);

const metaOf = (file) => workspaceBucket(file, 'meta')[0][1];

async function signIn(app, email) {
  await nativeStore(app);
  await app.element('#entry-my-workspaces');
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', email);
  await app.type('#password-sign-in-password', PASSWORD);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
}

async function createSynced(app, name) {
  await app.click('#entry-new-workspace');
  await app.click('#new-workspace-mode-sync');
  await app.type('#new-workspace-name', name);
  await app.click('#new-workspace-create');
}

const inWorkspace = (app, name) =>
  waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: `the workspace ${name}`, timeout: 20_000 });

async function addAction(app, title) {
  await app.type('input[aria-label="New action"]', `${title}${ENTER}`);
  await waitFor(async () => (await titles(app)).includes(title), { what: `the action ${title}` });
}

async function retitle(app, from, to) {
  const selector = `input[aria-label="Title of ${from}"]`;
  const length = await app.execute(`return document.querySelector(arguments[0]).value.length`, selector);
  // Erased key by key, as a user would.
  await app.type(selector, `\uE010${'\uE003'.repeat(length)}${to}${ENTER}`);
}

async function openDiagnostics(app) {
  await app.click('.workspace-screen__settings');
  await app.click('#settings-nav-sync-diagnostics');
  await app.element('#settings-page-sync-diagnostics');
}

test('a workspace created as synced becomes a vault; another device downloads it and follows its edits', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const firstPaths = freshHome();
  const first = await launchApp({ paths: firstPaths });
  let second = null;
  try {
    await signIn(first, account.email);
    await createSynced(first, 'Shared plans');
    await inWorkspace(first, 'Shared plans');
    const firstFile = workspaceDatabase(firstPaths, (await catalog(first)).active);
    await waitFor(() => metaOf(firstFile).mode === 'bound', { what: 'the copy bound to its vault' });
    const { binding } = metaOf(firstFile);
    assert.equal(service.publicationCount(), 1);
    assert.deepEqual(service.vault(binding.id), {
      id: binding.id,
      ownerId: account.id,
      incarnation: binding.incarnation,
      name: 'Shared plans',
      lastUsedAt: null,
    });
    const entry = (await catalog(first)).workspaces[(await catalog(first)).active];
    assert.deepEqual(entry.vault, { remote: { id: binding.id, incarnation: binding.incarnation }, memberAccountId: account.id, syncIntent: 'on' });
    assert.equal(entry.initialization.state, 'ready');
    await first.screenshot('vault-publication created as synced');

    // Edits reach the vault and the queue drains.
    await addAction(first, 'Buy milk');
    await addAction(first, 'Call the plumber');
    await waitFor(() => Object.values(service.vaultFeed(binding.id).rows).filter((row) => row.title).length === 2, {
      what: 'both actions in the vault',
      timeout: 20_000,
    });
    await waitFor(() => workspaceBucket(firstFile, 'outbox').length === 0, { what: 'an empty outbox', timeout: 20_000 });

    // Another device: its own folders, session bus and keyring.
    const secondPaths = freshHome();
    second = await launchApp({ paths: secondPaths, ownBus: true });
    await signIn(second, account.email);
    const card = 'button[aria-label="Open Shared plans"]';
    await waitFor(() => shown(second, card), { what: "the account's workspace on the second device" });
    await second.screenshot('vault-publication chooser of the second device');
    await second.click(card);
    await second.element('#open-workspace-dialog');
    await second.click('#open-workspace-confirm');
    await inWorkspace(second, 'Shared plans');
    await waitFor(async () => (await titles(second)).length === 2, { what: 'the downloaded actions' });
    await second.screenshot('vault-publication downloaded on the second device');

    const secondFile = workspaceDatabase(secondPaths, (await catalog(second)).active);
    await waitFor(() => metaOf(firstFile).cursor === metaOf(secondFile).cursor, { what: 'both copies at the same cursor', timeout: 20_000 });
    assert.deepEqual(workspaceBucket(secondFile, 'records'), workspaceBucket(firstFile, 'records'));
    assert.deepEqual(workspaceBucket(secondFile, 'revisions'), workspaceBucket(firstFile, 'revisions'));

    // An edit on the first device reaches the second through the feed.
    await retitle(first, 'Buy milk', 'Buy oat milk');
    await waitFor(async () => (await titles(second)).includes('Buy oat milk'), { what: 'the edit on the second device', timeout: 30_000 });
    assert.deepEqual(await titles(second), ['Buy oat milk', 'Call the plumber']);
    await second.screenshot('vault-publication edit followed on the second device');
  } finally {
    await first.quit();
    await second?.quit();
  }
});

test('a refused publication is taken back on the diagnostics page: a local workspace with the edits made meanwhile', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
    service.answerPublications({ code: 'vault_already_exists' });
    await createSynced(app, 'Team');
    await app.element('#new-workspace-error');
    assert.match(await textOf(app, '#new-workspace-error'), /did not accept this workspace: it holds this workspace already\./);
    await app.click('#new-workspace-cancel');
    const card = 'button[aria-label="Open Team"]';
    await waitFor(() => shown(app, card), { what: 'the kept workspace' });
    await app.click(card);
    await inWorkspace(app, 'Team');
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    assert.equal(metaOf(file).mode, 'publishing');

    await addAction(app, 'Keep me');
    await waitFor(() => workspaceBucket(file, 'outbox').length === 1, { what: 'the edit queued' });
    await openDiagnostics(app);
    const keep = '#settings-sync-diagnostics-keep-local';
    await app.element(keep);
    assert.equal(await textOf(app, keep), 'Keep this workspace local');
    // Dark, and at the window's smallest size, as well: the offer must stay in view.
    await app.themedScreenshots('vault-publication refused, offered to keep local', [
      ['light', 1280, 800],
      ['dark', 1280, 800],
      ['dark', 900, 600],
    ]);

    await app.click(keep);
    await waitFor(() => metaOf(file).mode === 'local', { what: 'a local copy' });
    assert.deepEqual(workspaceBucket(file, 'outbox'), []);
    assert.deepEqual(
      workspaceBucket(file, 'records')
        .filter(([key]) => key.startsWith('actions/'))
        .map(([, row]) => row.title),
      ['Keep me'],
    );
    assert.deepEqual(workspaceBucket(file, 'jobs'), []);
    const entry = (await catalog(app)).workspaces[(await catalog(app)).active];
    assert.equal(entry.vault.memberAccountId, undefined);
    assert.equal(entry.vault.syncIntent, 'off');
    await waitFor(async () => await app.execute(`return document.querySelector('#settings-sync-diagnostics-keep-local') === null`), {
      what: 'the offer gone',
    });
    await app.screenshot('vault-publication kept local');
    assert.equal(service.publicationCount(), 0);

    // A local workspace writes its records straight away.
    await app.click('.settings-screen__back');
    await addAction(app, 'Written locally');
    await waitFor(() => workspaceBucket(file, 'records').some(([, row]) => row.title === 'Written locally'), {
      what: 'the new action in the records',
    });
    assert.deepEqual(workspaceBucket(file, 'outbox'), []);
  } finally {
    await app.quit();
  }
});

test('a rejected write listed on the diagnostics page is forgotten', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
    await createSynced(app, 'Errands');
    await inWorkspace(app, 'Errands');
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    await waitFor(() => metaOf(file).mode === 'bound', { what: 'the copy bound to its vault' });
    service.answerVaultRuns(metaOf(file).binding.id, { code: 'invalid_item' });
    await addAction(app, 'Refused one');
    await waitFor(() => workspaceBucket(file, 'rejected').length === 1, { what: 'the rejected write', timeout: 30_000 });

    await openDiagnostics(app);
    const rows = '#settings-sync-diagnostics-rejected li';
    await app.element(rows);
    assert.match(await textOf(app, rows), /create_action|createAction/);
    assert.match(await textOf(app, rows), /invalid_item/);
    await app.screenshot('vault-publication rejected write listed');
    await app.click(`${rows} button`);
    await waitFor(async () => (await app.execute(`return document.querySelectorAll(arguments[0]).length`, rows)) === 0, {
      what: 'the row forgotten',
    });
    assert.deepEqual(workspaceBucket(file, 'rejected'), []);
    await app.screenshot('vault-publication rejected write forgotten');
  } finally {
    await app.quit();
  }
});

const PUBLISH = 'POST /api/vaults';
// A publication cut short goes on by itself within this time, without a click.
const BY_ITSELF = { timeout: 60_000 };

/** The entry screen's cards of that name: their kind and detail. */
const cardsNamed = (app, name) =>
  app.execute(
    `return [...document.querySelectorAll('#entry-workspace-gallery article.entry-card')]
      .filter((card) => card.querySelector('.entry-card__name')?.textContent === arguments[0])
      .map((card) => ({ kind: card.dataset.kind, detail: card.querySelector('.entry-card__detail')?.textContent }))`,
    name,
  );

/** Creates a synced workspace whose publication's answer is lost once; answers its id. */
async function createWithLostAnswer(app, name) {
  service.fault(PUBLISH, { drop: 'after', times: 1 });
  await createSynced(app, name);
  await app.element('#new-workspace-error');
  assert.match(
    await textOf(app, '#new-workspace-error'),
    /It was kept on this device, and the publication goes on by itself when the service answers\.$/,
  );
  // The owner has the workspace now: the dialog offers only closing, so no second Create makes a second vault.
  await app.element('#new-workspace-handed-over');
  assert.equal(await app.execute(`return document.querySelector('#new-workspace-create') === null`), true);
  assert.equal(await textOf(app, '#new-workspace-cancel'), 'Close');
  // The service made the vault; only its answer was lost.
  assert.equal(service.publicationCount(), 1);
  const entries = Object.entries((await catalog(app)).workspaces).filter(([, entry]) => entry.name === name);
  assert.equal(entries.length, 1);
  return entries[0][0];
}

const operationIds = () => service.requestsTo(PUBLISH).map((request) => request.body.operation_id);

test('a publication whose answer was lost goes on by itself in the open workspace: one vault, its edit delivered, listed once', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
    const id = await createWithLostAnswer(app, 'Field notes');
    // The service stays away a while longer: the workspace is opened and edited meanwhile.
    service.fault(PUBLISH, { status: 503 });
    await app.screenshot('vault-publication answer lost');
    await app.click('#new-workspace-cancel');
    // The account lists the vault the lost answer made as well: this copy's card is the local one.
    await app.click('article[data-kind="Local"] button[aria-label^="Open Field notes"]');
    await inWorkspace(app, 'Field notes');
    const file = workspaceDatabase(paths, id);
    assert.equal(metaOf(file).mode, 'publishing');
    await addAction(app, 'Sketch the meadow');
    await waitFor(() => workspaceBucket(file, 'outbox').length === 1, { what: 'the edit queued' });

    service.clearFaults();
    await waitFor(() => metaOf(file).mode === 'bound', { what: 'the copy published without a click', ...BY_ITSELF });
    const { binding } = metaOf(file);
    assert.equal(service.publicationCount(), 1);
    assert.equal(new Set(operationIds()).size, 1);
    assert.equal(service.vault(binding.id).name, 'Field notes');
    await waitFor(() => Object.values(service.vaultFeed(binding.id).rows).some((row) => row.title === 'Sketch the meadow'), {
      what: 'the edit in the vault',
      timeout: 30_000,
    });
    await waitFor(() => workspaceBucket(file, 'outbox').length === 0, { what: 'an empty outbox', timeout: 20_000 });

    // The entry screen lists the account's workspace once: it is this copy.
    await app.execute(`window.dispatchEvent(new Event('kest:vault-open-entry'))`);
    await app.element('#entry-my-workspaces');
    await waitFor(async () => (await cardsNamed(app, 'Field notes')).length === 1 && (await cardsNamed(app, 'Field notes'))[0].kind === 'Synced', {
      what: 'one synced card',
    });
    assert.deepEqual(await cardsNamed(app, 'Field notes'), [{ kind: 'Synced', detail: 'On this device and in your account' }]);
    await app.screenshot('vault-publication resumed in the open workspace, listed once');
  } finally {
    await app.quit();
  }
});

test('a publication whose answer was lost goes on by itself with the entry screen up, and its draft is never offered again', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  let app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
    const id = await createWithLostAnswer(app, 'Garden');
    await app.click('#new-workspace-cancel');
    const file = workspaceDatabase(paths, id);
    await waitFor(() => metaOf(file).mode === 'bound', { what: 'the copy published without a click', ...BY_ITSELF });
    assert.equal(service.publicationCount(), 1);
    assert.equal(new Set(operationIds()).size, 1);
    // The catalog names the vault right after the copy is bound.
    await waitFor(async () => (await catalog(app)).workspaces[id].vault.remote !== undefined, { what: 'the vault in the catalog' });
    const entry = (await catalog(app)).workspaces[id];
    assert.deepEqual(entry.vault.remote, { id: metaOf(file).binding.id, incarnation: metaOf(file).binding.incarnation });
    assert.equal(entry.initialization.state, 'ready');
    assert.equal((await catalog(app)).entryDraft, undefined);
    await waitFor(async () => (await cardsNamed(app, 'Garden')).length === 1 && (await cardsNamed(app, 'Garden'))[0].kind === 'Synced', {
      what: 'one synced card on the entry screen',
    });
    // Published after all: the failure shown at its creation is gone.
    await waitFor(async () => (await textOf(app, '#entry-error')) === null, { what: 'the failure no longer shown' });
    await app.screenshot('vault-publication resumed on the entry screen, listed once');

    // After a restart: the entry screen again, no New workspace dialog on the old draft, still one card.
    await app.quit();
    app = await launchApp({ paths });
    await app.element('#entry-my-workspaces');
    await waitFor(async () => (await cardsNamed(app, 'Garden')).length === 1 && (await cardsNamed(app, 'Garden'))[0].kind === 'Synced', {
      what: 'one synced card after the restart',
    });
    assert.equal(await app.execute(`return document.querySelector('#new-workspace-name') === null`), true);
    assert.equal(service.publicationCount(), 1);
  } finally {
    await app.quit();
  }
});

test('a publication whose record is damaged is said so on the diagnostics page; keeping it local puts its edits in the records', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  let app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
    // The service cannot be reached: the copy stays publishing, its edits queued.
    service.fault(PUBLISH, { status: 503 });
    await createSynced(app, 'Attic');
    await app.element('#new-workspace-error');
    await app.click('#new-workspace-cancel');
    await app.click('button[aria-label="Open Attic"]');
    await inWorkspace(app, 'Attic');
    const id = (await catalog(app)).active;
    const file = workspaceDatabase(paths, id);
    await addAction(app, 'Sort the boxes');
    await waitFor(() => workspaceBucket(file, 'outbox').length === 1, { what: 'the edit queued' });
    await app.quit();

    // The job damaged while the app was closed.
    sqlite3(
      file,
      `UPDATE workspace_flat_entries SET value = '{"id":7}' WHERE bucket = 'jobs' AND key = 'publication'; UPDATE workspace_flat_counter SET value = value + 1;`,
    );
    service.clearFaults();
    const sentBefore = service.requestsTo(PUBLISH).length;
    app = await launchApp({ paths });
    await inWorkspace(app, 'Attic');
    assert.equal(metaOf(file).mode, 'publishing');
    await openDiagnostics(app);
    const keep = '#settings-sync-diagnostics-keep-local';
    await app.element(keep);
    const section = await textOf(app, '#settings-sync-diagnostics-publication');
    assert.match(section, /publication record is damaged, so this device cannot tell whether the workspace reached your account\./);
    assert.match(section, /a copy that did reach your account stays there as a workspace of its own\./);
    await app.themedScreenshots('vault-publication damaged, offered to keep local', [
      ['light', 1280, 800],
      ['dark', 1280, 800],
    ]);
    // Nothing can be sent for it: its request is what was damaged.
    assert.equal(service.requestsTo(PUBLISH).length, sentBefore);

    await app.click(keep);
    await waitFor(() => metaOf(file).mode === 'local', { what: 'a local copy' });
    assert.deepEqual(workspaceBucket(file, 'outbox'), []);
    assert.deepEqual(workspaceBucket(file, 'jobs'), []);
    assert.deepEqual(
      workspaceBucket(file, 'records')
        .filter(([key]) => key.startsWith('actions/'))
        .map(([, row]) => row.title),
      ['Sort the boxes'],
    );
    const entry = (await catalog(app)).workspaces[id];
    assert.equal(entry.vault.memberAccountId, undefined);
    assert.equal(entry.vault.syncIntent, 'off');
    await app.themedScreenshots('vault-publication damaged, kept local', [
      ['light', 1280, 800],
      ['dark', 1280, 800],
    ]);
  } finally {
    await app.quit();
  }
});

test('a publication whose first snapshot fails its check says so; keeping it local leaves its edits in the records', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await signIn(app, account.email);
    // Every first snapshot the account sends back holds a table this version does not know.
    service.route('GET /api/vaults/:id/bootstrap/:token/:page', () => ({ status: 200, body: { data: { nonsense: [] }, revisions: [] } }));
    await createSynced(app, 'Shed');
    await app.element('#new-workspace-error');
    assert.match(await textOf(app, '#new-workspace-error'), /did not pass its checks\. It was kept on this device with everything in it\. A fresh copy is asked for once/);
    await app.click('#new-workspace-cancel');
    // The fresh copy fails too: the owner stops, and the card says why.
    await waitFor(async () => (await cardsNamed(app, 'Shed')).some((card) => card.kind === 'Local' && card.detail.includes('the account’s copy could not be checked')), {
      what: 'the card saying the copy could not be checked',
      timeout: 20_000,
    });
    assert.equal(service.requestsTo('POST /api/vaults/:id/bootstrap').length, 2);
    assert.equal(service.publicationCount(), 1);
    await app.screenshot('vault-publication first snapshot unchecked, on the entry screen');

    // The account lists the vault the publication made as well: this copy's card is the local one.
    await app.click('article[data-kind="Local"] button[aria-label^="Open Shed"]');
    await inWorkspace(app, 'Shed');
    const file = workspaceDatabase(paths, (await catalog(app)).active);
    assert.equal(metaOf(file).mode, 'publishing');
    assert.deepEqual(workspaceBucket(file, 'staging'), []);
    await addAction(app, 'Oil the hinges');
    await waitFor(() => workspaceBucket(file, 'outbox').length === 1, { what: 'the edit queued' });
    await openDiagnostics(app);
    const keep = '#settings-sync-diagnostics-keep-local';
    await app.element(keep);
    const section = await textOf(app, '#settings-sync-diagnostics-publication');
    assert.match(section, /did not pass this device’s checks, twice, so it could not be checked/);
    assert.match(section, /the account’s copy stays there as a workspace of its own\./);
    await app.themedScreenshots('vault-publication unchecked, offered to keep local', [
      ['light', 1280, 800],
      ['dark', 1280, 800],
    ]);

    await app.click(keep);
    await waitFor(() => metaOf(file).mode === 'local', { what: 'a local copy' });
    assert.deepEqual(workspaceBucket(file, 'outbox'), []);
    assert.deepEqual(workspaceBucket(file, 'jobs'), []);
    assert.deepEqual(
      workspaceBucket(file, 'records')
        .filter(([key]) => key.startsWith('actions/'))
        .map(([, row]) => row.title),
      ['Oil the hinges'],
    );
    // Nothing more was sent: the vault it made stays in the account.
    assert.equal(service.publicationCount(), 1);
  } finally {
    await app.quit();
  }
});
