// The account page and the device list in the real app against the service
// stub, reached as a user would: signed in through the entry screen's form, a
// local workspace made, then Settings and the page's entry in the list of
// pages. Screenshots of both pages and the deletion dialog, light and dark,
// at the window's smallest size and a common one. Signing this device out
// from the device page, or deleting the account, leaves no token in the
// keyring, even while an editor that cannot save holds the workspace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { APP_VERSION, freshHome, inPage, launchApp, waitFor, workspaceDatabase } from './harness.mjs';
import { nativeStore, readRecord } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';
import { ROUTES } from '../service/routes.mjs';

const PASSWORD = 'correct horse battery staple';
const CATALOG_KEY = 'kest:flat-v1:workspaces';
const LIST = 'POST /api/rpc/run list_my_devices';
const REPORT = 'POST /api/rpc/run report_device_context';

const service = useServiceStub({ emptyRecord: true });

const textOf = (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const valueOf = (app, selector) => app.execute(`return document.querySelector(arguments[0])?.value ?? null`, selector);
const isDisabled = (app, selector) => app.execute(`return document.querySelector(arguments[0]).disabled`, selector);
const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('${CATALOG_KEY}')`)) ?? 'null');
const sent = (key) => service.requestsTo(key).filter((request) => request.method !== 'OPTIONS');

async function textIs(app, selector, text) {
  await waitFor(async () => (await textOf(app, selector)) === text, { what: `${selector} to read ${text}` });
}

// Signed in through the entry screen's form (no verification page), this
// installation registered, then a local workspace made and opened.
async function signedInWorkspace(account) {
  const known = service.devices(account.id).length;
  const paths = freshHome();
  const app = await launchApp({ paths });
  await nativeStore(app);
  await app.setWindowRect({ width: 1280, height: 800 });
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', account.email);
  await app.type('#password-sign-in-password', PASSWORD);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
  await waitFor(() => service.devices(account.id).length === known + 1, { what: 'this installation registered' });
  await app.click('#entry-new-workspace');
  await app.type('#new-workspace-name', 'Home');
  await app.click('#new-workspace-create');
  await textIs(app, '.workspace-screen__name', 'Home');
  return { app, paths };
}

const tokenInKeyring = () => 'halvane.auth.token' in JSON.parse(readRecord() ?? '{}');

// The entry screen as a signed-out device shows it: a sign-in offer, no address.
async function signedOutEntryScreen(app) {
  await app.element('#entry-sign-in');
  assert.equal(await textOf(app, '.entry-header__email'), null);
  assert.equal(await inPage(app, `return h.account.currentAccessToken();`), null);
}

async function openPage(app, id) {
  if ((await textOf(app, '.workspace-screen__settings')) !== null) await app.click('.workspace-screen__settings');
  await app.click(`#settings-nav-${id}`);
  await app.element(`#settings-page-${id}`);
}

test('the account page: the profile loads, names are saved (blanks as none), another account is refused, and "DELETE" deletes and signs out, keeping the workspace', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD, name: 'Ada Lovelace' });
  const { app, paths } = await signedInWorkspace(account);
  try {
    service.fault('GET /api/account', { delayMs: 1500, times: 1 });
    await openPage(app, 'account');
    await textIs(app, '.account-page__status', 'Loading your profile…');
    await waitFor(async () => (await valueOf(app, '#settings-account-name')) === 'Ada Lovelace', { what: 'the name' });
    assert.equal(await textOf(app, '#settings-account-email'), 'ada@example.test');
    assert.equal(await isDisabled(app, '#settings-account-name-save'), true);
    await app.themedScreenshots('account-pages account page');

    await app.clear('#settings-account-name');
    await app.type('#settings-account-name', 'Ada');
    await app.click('#settings-account-name-save');
    await textIs(app, '#settings-account-name-saved', 'Name saved.');
    assert.equal(service.account(account.id).name, 'Ada');

    await app.clear('#settings-account-name');
    await app.type('#settings-account-name', '   ');
    await app.click('#settings-account-name-save');
    await textIs(app, '#settings-account-name-saved', 'Name saved.');
    assert.deepEqual(
      sent('PATCH /api/account').map((request) => request.body),
      [{ name: 'Ada' }, { name: null }],
    );
    assert.equal(await valueOf(app, '#settings-account-name'), '');
    assert.equal(service.account(account.id).name, null);

    // Another account's reply, when the page is opened again.
    service.route('GET /api/account', () => ({ status: 200, body: { id: crypto.randomUUID(), email: 'ada@example.test', name: null } }));
    await app.click('#settings-nav-general');
    await app.click('#settings-nav-account');
    await textIs(app, '#settings-account-error', 'The server returned a different account. Open Account settings again.');
    service.route('GET /api/account', ROUTES['GET /api/account']);

    await app.click('#settings-delete-account-open');
    await app.element('#settings-delete-account-dialog');
    assert.equal(await app.execute(`return document.querySelector('#settings-delete-account-dialog').getAttribute('role')`), 'alertdialog');
    await app.click('#settings-delete-account-dialog-understood');
    await app.type('#settings-delete-account-dialog-word', 'delete');
    assert.equal(await isDisabled(app, '#settings-delete-account-dialog-submit'), true);
    await app.themedScreenshots('account-pages delete dialog');
    await app.clear('#settings-delete-account-dialog-word');
    await app.type('#settings-delete-account-dialog-word', 'DELETE');
    assert.equal(await isDisabled(app, '#settings-delete-account-dialog-submit'), false);
    const token = await inPage(app, `return h.account.currentAccessToken();`);
    const workspaceId = (await catalog(app)).active;
    await app.click('#settings-delete-account-dialog-submit');

    await app.element('#entry-my-workspaces');
    const [deletion] = sent('POST /api/rpc/run delete_own_account');
    assert.equal(deletion.headers.authorization, `Bearer ${token}`);
    assert.deepEqual(deletion.body, { action: 'delete_own_account', identity: account.id });
    assert.equal(service.account(account.id), null);
    await waitFor(() => !('halvane.auth.token' in JSON.parse(readRecord() ?? '{}')), { what: 'the token gone from the keyring' });
    assert.ok(existsSync(workspaceDatabase(paths, workspaceId)), 'the workspace file stays');
    await waitFor(
      async () =>
        (await app.execute(`return [...document.querySelectorAll('#entry-workspace-gallery article h3')].map((h) => h.textContent)`)).includes(
          'Home',
        ),
      { what: 'the workspace on the entry screen' },
    );
    await app.screenshot('account-pages after deletion');
  } finally {
    await app.quit();
  }
});

test('the device list: this device reported and marked, a rename, signing out the others, a failing load and no token', async () => {
  const account = service.addAccount({ email: 'bo@example.test', password: PASSWORD });
  // Another installation, signed in on its own session family.
  const laptop = service.model.registerDevice(account.id, {
    installationHandle: 'f'.repeat(32),
    clientKind: 'desktop',
    osFamily: 'windows',
    appVersion: '0.0.1',
    sessionFamilyId: service.model.openFamily(account.id, 'password').id,
  });
  service.setRelease({ clientKind: 'desktop', osFamily: 'windows', version: '99.0.0' });
  const { app } = await signedInWorkspace(account);
  try {
    const mine = service.devices(account.id).find((device) => device.id !== laptop.id);
    await waitFor(() => sent(REPORT).length === 1, { what: 'the device context' });
    const [report] = sent(REPORT);
    assert.deepEqual(report.body, {
      action: 'report_device_context',
      identity: mine.id,
      input: { osFamily: 'linux', browserFamily: null, appVersion: APP_VERSION },
    });
    mine.online = true;

    await openPage(app, 'devices');
    const row = `[data-device-id="${mine.id}"]`;
    await textIs(app, `${row} .devices-page__label`, 'Desktop app on Linux · This device');
    await waitFor(async () => (await textOf(app, `[data-device-id="${laptop.id}"]`))?.includes('Version 0.0.1 · Update available'), {
      what: 'the laptop’s update hint',
    });
    assert.match(await textOf(app, row), /Online now/);
    await app.themedScreenshots('account-pages devices page');

    await app.click(`${row} .devices-page__rename`);
    await app.type(`${row} .devices-page__rename-input`, 'Studio');
    await app.click(`${row} .devices-page__rename-form button[type="submit"]`);
    await textIs(app, `${row} .devices-page__label`, 'Studio · This device');
    assert.equal(mine.label, 'Studio');

    await app.click('#settings-devices-sign-out-others');
    await app.element('#settings-devices-dialog');
    assert.equal(await textOf(app, '#settings-devices-dialog-heading'), 'Sign out every other device?');
    await app.themedScreenshots('account-pages sign out others dialog');
    await app.click('#settings-devices-dialog-confirm');
    await waitFor(async () => (await textOf(app, `[data-device-id="${laptop.id}"]`)) === null, { what: 'the laptop gone' });
    assert.deepEqual(
      sent('POST /api/rpc/run revoke_other_devices').map((request) => request.body.input),
      [{ exceptDeviceId: mine.id }],
    );

    // A load that fails keeps the rows, their live status unknown.
    service.fault(LIST, { status: 503, times: 1 });
    await inPage(app, `h.service.deliverAccountEvent('devices');`);
    await textIs(app, '#settings-devices-error', 'Network request failed: Service Unavailable');
    assert.match(await textOf(app, row), /Live status unavailable/);
    await app.screenshot('account-pages devices failed load');

    // Without a usable token nothing is asked.
    const before = sent(LIST).length;
    await inPage(app, `h.account.clearAccessToken(); h.service.deliverAccountEvent('devices');`);
    await textIs(app, '#settings-devices-error', 'Your session has expired. Sign in again, then come back here.');
    assert.equal(sent(LIST).length, before);
  } finally {
    await app.quit();
  }
});

test('signing this device out from the device page ends its session here: no token in the keyring, the entry screen signed out', async (t) => {
  for (const { name, signOut, heading } of [
    { name: 'its own row', signOut: (mine) => `[data-device-id="${mine.id}"] .devices-page__sign-out`, heading: 'Sign this browser out?' },
    { name: 'all devices', signOut: () => '#settings-devices-sign-out-all', heading: 'Sign out every device?' },
  ]) {
    await t.test(name, async () => {
      const account = service.addAccount({ email: `${name.replaceAll(' ', '-')}@example.test`, password: PASSWORD });
      const { app } = await signedInWorkspace(account);
      try {
        const mine = service.devices(account.id)[0];
        await openPage(app, 'devices');
        await textIs(app, `[data-device-id="${mine.id}"] .devices-page__label`, 'Desktop app on Linux · This device');
        assert.equal(tokenInKeyring(), true);
        await app.click(signOut(mine));
        await textIs(app, '#settings-devices-dialog-heading', heading);
        await app.click('#settings-devices-dialog-confirm');

        await signedOutEntryScreen(app);
        assert.equal(tokenInKeyring(), false);
        const record = JSON.parse(readRecord() ?? '{}');
        for (const key of ['halvane.auth.profile', 'halvane.auth.nativeSession.v1']) assert.equal(key in record, false, key);
        assert.notEqual(mine.revokedAt, null);
        await app.themedScreenshots(`account-pages signed out from devices ${name}`);
      } finally {
        await app.quit();
      }
    });
  }
});

test('deleting the account while an editor cannot save: the token goes at once, the workspace and its unsaved text stay until the editor lets go', async () => {
  const account = service.addAccount({ email: 'cy@example.test', password: PASSWORD });
  const { app } = await signedInWorkspace(account);
  try {
    await app.type('.actions__new', 'Call the bank');
    const unsaved = 'The open note could not be saved. Its text is still in the editor.';
    await inPage(app, `h.switchGuards.editorCannotSave(arguments[0]);`, unsaved);
    await openPage(app, 'account');
    await app.click('#settings-delete-account-open');
    await app.click('#settings-delete-account-dialog-understood');
    await app.type('#settings-delete-account-dialog-word', 'DELETE');
    await app.click('#settings-delete-account-dialog-submit');

    await waitFor(() => !tokenInKeyring(), { what: 'the token gone from the keyring' });
    assert.equal(service.account(account.id), null);
    await textIs(app, '.workspace-screen__held', `This device is signed out. The sign-in screen opens once this workspace can be left. ${unsaved}`);
    await app.element('#settings-account-create');
    assert.equal(await textOf(app, '#entry-sign-in'), null);
    await app.themedScreenshots('account-pages deletion held by an editor');
    await app.click('.settings-screen__back');
    assert.equal(await valueOf(app, '.actions__new'), 'Call the bank');

    await inPage(app, `h.switchGuards.editorSaved();`);
    await signedOutEntryScreen(app);
    assert.equal(tokenInKeyring(), false);
  } finally {
    await app.quit();
  }
});
