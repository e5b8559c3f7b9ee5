// No screen stays busy for ever, in the real app against the service stub.
// The stub holds a request past its deadline and then cuts the connection
// without running the route (`delayMs` with `drop: 'before'`), so a request
// the app gave up on changes nothing on the service. Each screen then says
// what did not answer and can be tried again: the account details, the
// device list and a rename, the account deletion, the server export and a
// sign-in link. A workspace switch under way when the session ends in
// another window leaves no overlay after the next sign-in. And the screens
// as a new user meets them: where the keyboard is, a blank and a long
// workspace name, a long device name. Screenshots light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createWorkspace, freshHome, inPage, inWorkspace, launchApp, lightAndDark, runBinary, signInOnScreen, textOf, waitFor } from './harness.mjs';
import { nativeStore } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const PASSWORD = 'correct horse battery staple';
const ENTER = '\uE007';
// Past each deadline of the app: held this long, then cut.
const held = (deadlineMs) => ({ delayMs: deadlineMs + 3_000, drop: 'before', times: 1 });
const SMALL_REQUEST_MS = 5_000;
const DELETION_MS = 30_000;
const EXPORT_STALL_MS = 60_000;
const SIGN_IN_MS = 30_000;

const TEXTS = {
  profile: 'The service did not answer in time, so your profile could not be loaded. Nothing was changed; try again.',
  devices: 'The service did not answer in time, so the device list could not be loaded. Nothing was changed; try again.',
  deviceAction: 'The service did not answer in time, so this page cannot tell whether that was done. The list shows what was last loaded; try again.',
  deletion:
    'The service did not answer in time, so this device cannot tell whether your account was deleted. You are still signed in here and your workspaces on this device are kept; try again.',
  export: 'The service sent nothing for a minute, so the export was stopped. Nothing was saved; press Export to try again.',
  unreachable: "Couldn't reach Halvane to sign in. Check your connection, then open the link again.",
  nameNeeded: 'Type a name for the workspace. Nothing was created.',
  nameLimit: 'A workspace name keeps up to 200 characters.',
  deviceNameLimit: 'A device name keeps up to 80 characters.',
};

const service = useServiceStub({ emptyRecord: true });

const focused = (app) => app.execute(`const e = document.activeElement; return e ? (e.id || e.getAttribute('aria-label') || e.className || e.tagName) : null;`);
const valueOf = (app, selector) => app.execute(`return document.querySelector(arguments[0])?.value ?? null`, selector);
const catalog = async (app) => JSON.parse((await app.execute(`return localStorage.getItem('kest:flat-v1:workspaces')`)) ?? 'null');
const inert = (app) => app.execute(`return document.querySelector('[data-vault-workspace]')?.inert ?? null`);

async function textIs(app, selector, text, timeout = 10_000) {
  await waitFor(async () => (await textOf(app, selector)) === text, { what: `${selector} to read ${text}`, timeout });
}

async function started() {
  const paths = freshHome();
  const app = await launchApp({ paths });
  await nativeStore(app);
  await app.setWindowRect({ width: 1280, height: 800 });
  return { app, paths };
}

async function openPage(app, id) {
  if ((await textOf(app, '.workspace-screen__settings')) !== null) await app.click('.workspace-screen__settings');
  await app.click(`#settings-nav-${id}`);
  await app.element(`#settings-page-${id}`);
}

test('the account details, the device list, a rename and the account deletion end their busy state on a deadline and can be tried again', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD, name: 'Ada Lovelace' });
  const { app } = await started();
  try {
    await signInOnScreen(app, account.email, PASSWORD);
    await createWorkspace(app, 'Home');

    service.fault('GET /api/account', held(SMALL_REQUEST_MS));
    await openPage(app, 'account');
    await textIs(app, '.account-page__status', 'Loading your profile…');
    await textIs(app, '#settings-account-error', TEXTS.profile, SMALL_REQUEST_MS + 5_000);
    assert.equal(await textOf(app, '.account-page__status'), null);
    await app.themedScreenshots('service-deadlines profile not answered');
    await app.click('#settings-account-retry');
    await waitFor(async () => (await valueOf(app, '#settings-account-name')) === 'Ada Lovelace', { what: 'the name' });
    assert.equal(await textOf(app, '#settings-account-error'), null);
    // "Sign in again" opens with the keyboard in the password: the address is fixed.
    await app.click('#settings-account-reauthenticate');
    await waitFor(async () => (await focused(app)) === 'settings-account-sign-in-password', { what: 'the password field focused' });
    await app.click('#settings-account-reauthenticate');

    service.fault('POST /api/rpc/run list_my_devices', held(SMALL_REQUEST_MS));
    await openPage(app, 'devices');
    await textIs(app, '#settings-devices-error', TEXTS.devices, SMALL_REQUEST_MS + 5_000);
    await app.themedScreenshots('service-deadlines devices not answered');
    await app.click('#settings-devices-retry');
    await app.element('[data-device-id]');
    assert.equal(await textOf(app, '#settings-devices-error'), null);

    // A long name stops at what the service keeps; one the service does not answer stays in the editor.
    await app.click('.devices-page__rename');
    await app.clear('.devices-page__rename-input');
    const long = 'Studio desktop under the stairs, by the window, '.repeat(3);
    await app.type('.devices-page__rename-input', long);
    const typed = long.slice(0, 80);
    assert.equal(await valueOf(app, '.devices-page__rename-input'), typed);
    await textIs(app, '#settings-devices-name-limit', TEXTS.deviceNameLimit);
    await app.themedScreenshots('service-deadlines device name at its limit');
    service.fault('POST /api/rpc/run rename_device', held(SMALL_REQUEST_MS));
    await app.type('.devices-page__rename-input', ENTER);
    await textIs(app, '#settings-devices-error', TEXTS.deviceAction, SMALL_REQUEST_MS + 5_000);
    assert.equal(await valueOf(app, '.devices-page__rename-input'), typed);
    assert.equal(await focused(app), 'Device name');
    await app.type('.devices-page__rename-input', ENTER);
    await waitFor(async () => (await textOf(app, '.devices-page__label'))?.startsWith(typed.trim()), { what: 'the new name listed' });
    assert.equal(await app.execute(`return document.querySelector('.devices-page__rename-input')`), null);
    await waitFor(async () => (await focused(app)) === `Rename ${typed.trim()}`, { what: 'the keyboard back on Rename' });

    service.fault('POST /api/rpc/run delete_own_account', held(DELETION_MS));
    await openPage(app, 'account');
    await app.click('#settings-delete-account-open');
    await app.click('#settings-delete-account-dialog-understood');
    await app.type('#settings-delete-account-dialog-word', 'DELETE');
    await app.click('#settings-delete-account-dialog-submit');
    await waitFor(async () => (await inert(app)) === true, { what: 'the workspace screen inert while the deletion runs' });
    await textIs(app, '#settings-delete-account-dialog .entry-dialog__error', TEXTS.deletion, DELETION_MS + 5_000);
    assert.equal(await inert(app), false);
    assert.notEqual(service.account(account.id), null);
    await app.themedScreenshots('service-deadlines deletion not answered');
    await app.click('#settings-delete-account-dialog-submit');
    await app.element('#entry-my-workspaces');
    assert.equal(service.account(account.id), null);
  } finally {
    await app.quit();
  }
});

test('the server export stops once the service sends nothing for a minute, keeps the keyboard on Export, and exports when tried again', async () => {
  const account = service.addAccount({ email: 'bo@example.test', password: PASSWORD });
  const { app } = await started();
  try {
    await signInOnScreen(app, account.email, PASSWORD);
    await createWorkspace(app, 'Team', { sync: true });
    await waitFor(async () => (await catalog(app))?.workspaces[(await catalog(app)).active]?.vault?.remote !== undefined, {
      what: 'the workspace published',
      timeout: 20_000,
    });
    service.fault('GET /api/export', held(EXPORT_STALL_MS));
    await app.click('.workspace-screen__settings');
    await app.click('#settings-export');
    await textIs(app, '#settings-export', 'Exporting…');
    assert.equal(await focused(app), 'settings-export');
    await textIs(app, '#settings-export-error', TEXTS.export, EXPORT_STALL_MS + 5_000);
    assert.equal(await textOf(app, '#settings-export'), 'Export');
    assert.equal(await focused(app), 'settings-export');
    await app.themedScreenshots('service-deadlines export not answered');
    await app.click('#settings-export');
    await app.element('#desktop-export-notice');
    assert.equal(await textOf(app, '#settings-export-error'), null);
    assert.equal(await focused(app), 'settings-export');
  } finally {
    await app.quit();
  }
});

test('a sign-in link the service does not answer ends in its sentence, and the same link opened again signs in', async () => {
  const account = service.addAccount({ email: 'cy@example.test' });
  const { app, paths } = await started();
  try {
    await app.element('.entry-screen');
    const link = `halvane://auth?token=${encodeURIComponent(service.issueMagicLink(account.email))}`;
    service.fault('POST /api/rpc/run sign_in_with_magic_link', held(SIGN_IN_MS));
    const second = await runBinary([link], { paths });
    assert.equal(second.status, 0, second.stderr);
    await textIs(app, '#sign-in-link-toast-message', 'Signing in with your link…');
    await textIs(app, '#sign-in-link-toast-message', TEXTS.unreachable, SIGN_IN_MS + 5_000);
    assert.ok(await app.execute(`return document.getElementById('sign-in-link-toast-dismiss') !== null`));
    await app.themedScreenshots('service-deadlines sign-in link not answered');

    await app.execute('window.__beforeReload = true;');
    const again = await runBinary([link], { paths });
    assert.equal(again.status, 0, again.stderr);
    await waitFor(() => app.execute('return document.readyState === "complete" && window.__beforeReload === undefined && Boolean(window.__HALVANE_TEST__);'), {
      what: 'the reload after the sign-in',
      timeout: 20_000,
    });
    await app.element('#entry-sign-out');
  } finally {
    await app.quit();
  }
});

test('a switch under way when the session ends elsewhere leaves no overlay after the next sign-in, and the next switch runs', async () => {
  const account = service.addAccount({ email: 'di@example.test', password: PASSWORD });
  const { app } = await started();
  try {
    await signInOnScreen(app, account.email, PASSWORD);
    await createWorkspace(app, 'Home');
    const home = (await catalog(app)).active;
    await app.click('.workspace-screen__switch');
    await createWorkspace(app, 'Team', { sync: true });
    await waitFor(async () => (await catalog(app))?.workspaces[(await catalog(app)).active]?.vault?.memberAccountId === account.id, {
      what: 'the synced workspace',
    });

    // An editor still saving holds the switch to Home; meanwhile another window signs this device out.
    await inPage(app, `h.switchGuards.editorStillSaving();`);
    await app.execute(`window.dispatchEvent(new CustomEvent('kest:vault-link', { detail: arguments[0] }))`, home);
    await app.element('.switch-overlay');
    await app.execute(`localStorage.setItem('kest:signedOut', '1');
      window.dispatchEvent(new StorageEvent('storage', { key: 'kest:signedOut', newValue: '1', storageArea: localStorage }));`);
    await app.element('#entry-my-workspaces');
    await inPage(app, `h.switchGuards.editorSaved();`);

    await signInOnScreen(app, account.email, PASSWORD);
    await app.click('[aria-label="Open Team"]');
    await inWorkspace(app, 'Team');
    assert.equal(await app.execute(`return document.querySelector('.switch-overlay') !== null`), false);
    await app.screenshot('service-deadlines after the switch cut short');
    await app.execute(`window.dispatchEvent(new CustomEvent('kest:vault-link', { detail: arguments[0] }))`, home);
    await inWorkspace(app, 'Home');
  } finally {
    await app.quit();
  }
});

test('as a new user meets them: a blank and a long name, the keyboard where the next key belongs, a long name on its card', async () => {
  const { app } = await started();
  try {
    await app.element('#entry-my-workspaces');
    await app.click('#entry-sign-in');
    await waitFor(async () => (await focused(app)) === 'password-sign-in-email', { what: 'the e-mail field focused' });
    await app.click('#password-sign-in-cancel');

    await app.click('#entry-new-workspace');
    await app.click('#new-workspace-create');
    await textIs(app, '#new-workspace-error', TEXTS.nameNeeded);
    assert.equal(await focused(app), 'new-workspace-name');
    await app.type('#new-workspace-name', '   ');
    await app.click('#new-workspace-create');
    await textIs(app, '#new-workspace-error', TEXTS.nameNeeded);
    await lightAndDark(app, 'service-deadlines blank workspace name');
    await app.setWindowRect({ width: 1280, height: 800 });

    const long = 'A garden plan for the allotment by the river, with beds, paths and a shed, '.repeat(4);
    await app.clear('#new-workspace-name');
    await app.type('#new-workspace-name', long);
    const kept = long.slice(0, 200);
    assert.equal(await valueOf(app, '#new-workspace-name'), kept);
    await textIs(app, '#new-workspace-name-limit', TEXTS.nameLimit);
    await app.themedScreenshots('service-deadlines long workspace name');
    await app.click('#new-workspace-create');
    await inWorkspace(app, kept.trim());
    // Opened: the keyboard is in the new-action field.
    await waitFor(async () => (await focused(app)) === 'New action', { what: 'the new-action field focused' });
    for (const title of ['Water the beds', 'Mend the shed', 'Sow the peas']) await app.type('input[aria-label="New action"]', `${title}${ENTER}`);
    await waitFor(async () => (await app.execute(`return document.querySelectorAll('.action__title').length`)) === 3, { what: 'three actions' });

    // A rename with Enter keeps the keyboard in the title.
    await app.clear('[aria-label="Title of Mend the shed"]');
    await app.type('[aria-label="Title of Mend the shed"]', `Paint the shed${ENTER}`);
    await waitFor(async () => (await focused(app)) === 'Title of Paint the shed', { what: 'the renamed title focused' });
    // Delete: the row after it, and past the last row the one before; none left, the new-action field.
    await app.click('[aria-label="Delete Paint the shed"]');
    await waitFor(async () => (await focused(app)) === 'Delete Water the beds', { what: 'the next row focused' });
    await app.click('[aria-label="Delete Water the beds"]');
    await waitFor(async () => (await focused(app)) === 'Delete Sow the peas', { what: 'the row before focused' });
    await app.click('[aria-label="Delete Sow the peas"]');
    await waitFor(async () => (await focused(app)) === 'New action', { what: 'the new-action field focused after the last row' });

    // On the entry screen the long name takes at most three lines, the whole of it on hover.
    await app.click('.workspace-screen__switch');
    await app.element('#entry-my-workspaces');
    const card = await app.execute(`const h = document.querySelector('#entry-workspace-gallery article h3');
      return { title: h.title, lines: Math.round(h.clientHeight / parseFloat(getComputedStyle(h).lineHeight)), cut: h.scrollHeight > h.clientHeight };`);
    assert.deepEqual(card, { title: kept.trim(), lines: 3, cut: true });
    await app.themedScreenshots('service-deadlines long name on its card');
  } finally {
    await app.quit();
  }
});
