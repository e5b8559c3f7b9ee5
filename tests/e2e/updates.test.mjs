// The desktop update flow in the real app: the release manifest and the
// package come from an HTTPS stub on the download host (a test CA, the only
// one the app trusts, and a minisign key made for this run), the app runs as
// a copy of the build marked as a self-contained image (a restart starts what
// the update installed) or as a Debian package, installed by the program's
// own install program behind a test pkexec, with a test installer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { machine, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_VERSION, freshHome, launchApp, sleep, waitFor } from './harness.mjs';
import { useServiceStub } from './service-fixture.mjs';
import { MANIFEST_PATH, startDownloadStub } from '../service/download-server.mjs';

const MAKE_KEYS = join(dirname(fileURLToPath(import.meta.url)), '../service/make-update-keys');
const CATALOG_KEY = 'kest:flat-v1:workspaces';
const NEXT = '1.6.18';
const PACKAGE_PATH = '/packages/Halvane.AppImage';
const UPDATE_HELD = 'Update held: finish the open editor or save its changes, then try again. Your draft is kept.';
const status = (text) => `Version ${APP_VERSION}. ${text}`;

useServiceStub({ emptyRecord: false });

let keys;
let stub;
test.before(async () => {
  keys = mkdtempSync(join(tmpdir(), 'halvane-update-keys-'));
  execFileSync(MAKE_KEYS, [keys]);
  stub = await startDownloadStub(keys);
});
test.after(async () => {
  await stub?.close();
  rmSync(keys, { recursive: true, force: true });
});
test.beforeEach(() => stub.reset());

// The Base64 text of minisign's signature file for `bytes`.
function sign(bytes) {
  const file = join(keys, `package-${Date.now()}`);
  writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', join(keys, 'minisign.key'), '-m', file], { stdio: 'ignore' });
  return readFileSync(`${file}.minisig`).toString('base64');
}

function offer(bytes, answer = {}, { kind = 'appimage', path = PACKAGE_PATH } = {}) {
  stub.serve(path, { bytes, ...answer });
  stub.serve(MANIFEST_PATH, {
    json: {
      version: NEXT,
      notes: 'Faster start.',
      pub_date: '2026-12-01T00:00:00Z',
      platforms: { [`linux-${machine()}-${kind}`]: { url: stub.origin + path, signature: sign(bytes) } },
    },
  });
}

const manifestRequests = () => stub.requests.filter((path) => path === MANIFEST_PATH).length;
const requestsOf = (path) => stub.requests.filter((asked) => asked === path).length;

// A real .deb of `version`, as dpkg-deb builds it.
function debOf(version) {
  const tree = mkdtempSync(join(keys, `deb-${version}-`));
  mkdirSync(join(tree, 'DEBIAN'));
  writeFileSync(
    join(tree, 'DEBIAN/control'),
    `Package: halvane-desktop\nVersion: ${version}\nArchitecture: all\nMaintainer: t <t@example.invalid>\nDescription: test\n`,
  );
  execFileSync('dpkg-deb', ['--root-owner-group', '-b', tree, `${tree}.deb`], { stdio: 'ignore' });
  return readFileSync(`${tree}.deb`);
}

const updaterArgs = () => [
  `--halvane-test-updater-ca=${join(keys, 'ca.pem')}`,
  `--halvane-test-updater-key=${readFileSync(join(keys, 'pubkey.b64'), 'utf8')}`,
];

// Two local workspaces, the first open on its settings page (its updates section).
async function openSettings(app) {
  const local = (name) => ({ name, vault: { syncIntent: 'off' }, initialization: { state: 'pending' } });
  await app.execute(
    `localStorage.setItem(arguments[0], arguments[1])`,
    CATALOG_KEY,
    JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: local('Home'), w2: local('Garden') } }),
  );
  await app.reload();
  await app.click('.workspace-screen__settings');
}

// The app as a self-contained image would run it: the executable inside
// APPDIR, APPIMAGE naming the image file that an update replaces.
async function launchImage({ env = {} } = {}) {
  const paths = freshHome();
  const image = join(paths.home, 'Halvane.AppImage');
  writeFileSync(image, 'the image before the update', { mode: 0o755 });
  const app = await launchApp({
    paths,
    copy: { kind: 'appimage', folder: 'mount/usr/bin' },
    env: { APPIMAGE: image, APPDIR: join(paths.home, 'mount'), ...env },
    args: updaterArgs(),
  });
  await openSettings(app);
  return { app, paths, image };
}

// The app as installed from a .deb, with a test pkexec that runs the
// install program it is handed, and a test apt-get, found first by that
// program, that logs each installation (its arguments and the version of the
// package it was handed).
async function launchDeb() {
  const paths = freshHome();
  const log = join(paths.home, 'installer.log');
  const tools = join(paths.home, 'tools');
  mkdirSync(tools);
  writeFileSync(
    join(tools, 'apt-get'),
    ['#!/bin/sh', 'for last; do :; done', `echo "$* $(dpkg-deb -f "$last" Version)" >> '${log}'`, ''].join('\n'),
    {
      mode: 0o755,
    },
  );
  const pkexec = join(paths.home, 'pkexec');
  writeFileSync(pkexec, ['#!/bin/sh', `exec env HALVANE_TEST_INSTALL_TOOLS='${tools}' "$@"`, ''].join('\n'), { mode: 0o755 });
  const app = await launchApp({ paths, copy: { kind: 'deb' }, args: [...updaterArgs(), `--halvane-test-pkexec=${pkexec}`] });
  await openSettings(app);
  const installs = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : []);
  return { app, installs };
}

const textOf = (app, selector) => app.execute(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const statusIs = (app, text) =>
  waitFor(async () => (await textOf(app, '#desktop-update-status')) === status(text), { timeout: 20_000, what: `"${text}"` });

test('up to date, then "did not complete" once the download host is gone', async () => {
  stub.serve(MANIFEST_PATH, { json: { version: APP_VERSION, url: `${stub.origin}/p`, signature: 'x' } });
  const { app } = await launchImage();
  try {
    await statusIs(app, 'You’re up to date.');
    assert.equal(await textOf(app, '#desktop-update-check'), 'Check for updates');
    await stub.close();
    try {
      await app.click('#desktop-update-check');
      await statusIs(app, 'The last check did not complete. Try again.');
    } finally {
      stub = await startDownloadStub(keys);
    }
  } finally {
    await app.quit();
  }
});

test('an update downloads in slow chunks, replaces the image, holds for a dialog and restarts into what it installed', async () => {
  // What the update installs: a program that says how it was started.
  const script = [
    '#!/bin/sh',
    'out="$HOME/restarted"',
    '{',
    '  echo "args:$#"',
    '  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\',
    '    --method org.freedesktop.DBus.NameHasOwner com.halvane.desktop.SingleInstance',
    '  test -f "$XDG_CONFIG_HOME/com.halvane.desktop/.window-state.json" && echo window-state',
    '} > "$out.tmp"',
    'mv "$out.tmp" "$out"',
    `# ${'x'.repeat(256 * 1024)}`,
    '',
  ].join('\n');
  offer(script, { chunks: 20, delayMs: 200 });
  const { app, paths, image } = await launchImage();
  try {
    const percentages = [];
    let shot = false;
    await waitFor(
      async () => {
        const line = await textOf(app, '#desktop-update-download');
        const percent = line?.slice(`Downloading version ${NEXT}`.length).match(/^(\d+)%$/);
        if (percent) {
          percentages.push(Number(percent[1]));
          if (!shot && Number(percent[1]) >= 20) {
            shot = true;
            await app.screenshot('updates-downloading');
          }
        }
        return (await textOf(app, '#desktop-update-status')) === status(`Version ${NEXT} is ready; restart to use it.`);
      },
      { timeout: 30_000, interval: 100, what: 'the update to be ready' },
    );
    assert.ok(percentages.length >= 3, `progress was seen: ${percentages}`);
    assert.ok(
      percentages.every((p, i) => p <= 100 && (i === 0 || p >= percentages[i - 1])),
      `percentages rise to at most 100: ${percentages}`,
    );
    assert.ok(shot, 'the download was seen under way');
    assert.equal(await textOf(app, '#desktop-update-check'), 'Restart to update');
    assert.match(await textOf(app, '.update-banner'), new RegExp(`Halvane ${NEXT.replaceAll('.', '\\.')} is ready\\.`));
    await app.screenshot('updates-ready');
    assert.equal(readFileSync(image, 'utf8'), script, 'the image holds the served bytes');
    assert.equal(statSync(image).mode & 0o777, 0o755);
    assert.equal(manifestRequests(), 1);

    // Another workspace screen mounts: the update found is not checked for again.
    await app.execute(`window.dispatchEvent(new CustomEvent('kest:vault-link', { detail: 'w2' }))`);
    await waitFor(async () => (await textOf(app, '.workspace-screen__name')) === 'Garden', { what: 'the second workspace' });
    await sleep(1000);
    assert.equal(manifestRequests(), 1, 'no second manifest request');

    // An open dialog holds the restart; the update stays ready.
    await app.click('.workspace-screen__settings');
    await app.execute(`const d = document.createElement('div'); d.id = 'modal'; d.setAttribute('aria-modal', 'true'); document.body.append(d);`);
    await app.click('#desktop-update-check');
    await waitFor(async () => (await textOf(app, '.toast')) === UPDATE_HELD, { what: 'the held toast' });
    assert.equal(await textOf(app, '#desktop-update-status'), status(`Version ${NEXT} is ready; restart to use it.`));

    await app.execute(`document.getElementById('modal').remove()`);
    // The window goes with the process, so the click may never be answered.
    await app.click('#desktop-update-check').catch(() => {});
    assert.equal(await app.exitStatus(), 0, 'the old process ends with 0');
    const restarted = join(paths.home, 'restarted');
    await waitFor(() => existsSync(restarted), { what: 'the restarted program' });
    assert.deepEqual(readFileSync(restarted, 'utf8').trim().split('\n'), ['args:0', '(false,)', 'window-state']);
  } finally {
    await app.quit().catch(() => {});
  }
});

test('a download without a length shows the indeterminate bar', async () => {
  // An image is an executable: here a script of 128 KiB.
  const served = Buffer.alloc(128 * 1024, 7);
  served.write('#!/bin/sh\n');
  offer(served, { chunked: true, chunks: 16, delayMs: 200 });
  const { app, image } = await launchImage();
  try {
    const bar = await waitFor(
      () =>
        app.execute(`const bar = document.getElementById('desktop-update-progress');
          return bar && { indeterminate: bar.className.includes('indeterminate'), now: bar.getAttribute('aria-valuenow'), label: bar.getAttribute('aria-label'), text: document.getElementById('desktop-update-download').textContent }`),
      { timeout: 20_000, interval: 50, what: 'the progress bar' },
    );
    assert.deepEqual(bar, { indeterminate: true, now: null, label: 'Update download progress', text: '' });
    await statusIs(app, `Version ${NEXT} is ready; restart to use it.`);
    assert.deepEqual(readFileSync(image), served);
  } finally {
    await app.quit();
  }
});

test('a restart whose program is no longer executable is refused, and the app keeps running', async () => {
  const app = await launchApp({ copy: { kind: 'deb' } });
  try {
    chmodSync(app.binary, 0o644);
    assert.deepEqual(await app.invoke('plugin:process|restart'), {
      ok: false,
      status: 400,
      error: `cannot restart: ${app.binary} is not an executable file`,
    });
    assert.equal(await app.execute('return document.readyState'), 'complete');
  } finally {
    assert.equal(await app.close(), 0);
  }
});

test('a copy that does not know how it was installed checks nothing', async () => {
  stub.serve(MANIFEST_PATH, { json: { version: NEXT, url: `${stub.origin}/p`, signature: 'x' } });
  for (const [kind, error] of [
    ['none', 'this copy was not installed from a package, so it cannot update itself'],
    ['appimage', 'this copy is not running from its AppImage, so it cannot update itself'],
  ]) {
    const app = await launchApp({ copy: { kind } });
    try {
      assert.deepEqual(await app.invoke('plugin:updater|check'), { ok: false, status: 400, error }, kind);
    } finally {
      await app.close();
    }
  }
  assert.equal(manifestRequests(), 0);
});

test('a .deb older than its manifest says is not installed; a newer one is installed once, also across a reload', async () => {
  offer(debOf('1.6.16'), {}, { kind: 'deb', path: '/packages/old.deb' });
  const { app, installs } = await launchDeb();
  try {
    await statusIs(app, 'The last check did not complete. Try again.');
    assert.equal(requestsOf('/packages/old.deb'), 1, 'it was downloaded');
    assert.deepEqual(installs(), [], 'the installer never ran');

    offer(debOf(NEXT), {}, { kind: 'deb', path: '/packages/next.deb' });
    await app.click('#desktop-update-check');
    await statusIs(app, `Version ${NEXT} is ready; restart to use it.`);
    const [installed, ...more] = installs();
    assert.deepEqual(more, []);
    assert.match(installed, new RegExp(`^install --yes --no-remove /\\S+/halvane-install-\\w+/update\\.deb ${NEXT.replaceAll('.', '\\.')}$`));

    // The page starts afresh: the host answers the installed version at once.
    const manifests = manifestRequests();
    await app.reload();
    await app.click('.workspace-screen__settings');
    await statusIs(app, `Version ${NEXT} is ready; restart to use it.`);
    assert.equal(await textOf(app, '#desktop-update-check'), 'Restart to update');
    assert.match(await textOf(app, '.update-banner'), new RegExp(`Halvane ${NEXT.replaceAll('.', '\\.')} is ready\\.`));
    assert.equal(requestsOf('/packages/next.deb'), 1, 'no second download');
    assert.equal(manifestRequests(), manifests, 'no second manifest request');
    assert.equal(installs().length, 1, 'no second installation');
  } finally {
    await app.quit();
  }
});

test('a reload during a download joins it: its progress shows and it is downloaded once', async () => {
  offer(Buffer.concat([Buffer.from('#!/bin/sh\n'), Buffer.alloc(512 * 1024, 7)]), { chunks: 32, delayMs: 200 });
  const { app, image } = await launchImage();
  try {
    const percent = async () => Number(((await textOf(app, '#desktop-update-download')) ?? '').match(/(\d+)%$/)?.[1] ?? -1);
    await waitFor(async () => (await percent()) >= 10, { timeout: 20_000, what: 'the download under way' });
    await app.reload();
    await app.click('.workspace-screen__settings');
    // The new page follows the same download, from where it is.
    await waitFor(async () => (await percent()) >= 10, { timeout: 10_000, interval: 50, what: 'the joined download' });
    await statusIs(app, `Version ${NEXT} is ready; restart to use it.`);
    assert.equal(requestsOf(PACKAGE_PATH), 1, 'one download');
    assert.equal(manifestRequests(), 1, 'the second check asked nothing of the host');
    assert.equal(readFileSync(image).length, 512 * 1024 + 10);
  } finally {
    await app.quit();
  }
});

test('closing the window during a download ends it and leaves no download folder', async () => {
  const tmp = mkdtempSync(join(tmpdir(), 'halvane-update-tmp-'));
  try {
    offer(Buffer.concat([Buffer.from('#!/bin/sh\n'), Buffer.alloc(512 * 1024, 7)]), { chunks: 64, delayMs: 250 });
    const { app, image } = await launchImage({ env: { TMPDIR: tmp } });
    const folders = () => readdirSync(tmp).filter((name) => name.startsWith('halvane-update-'));
    await waitFor(async () => /^Downloading version .*\d+%$/.test((await textOf(app, '#desktop-update-download')) ?? ''), {
      timeout: 20_000,
      what: 'the download under way',
    });
    assert.equal(folders().length, 1, 'the download has its folder');
    assert.equal(await app.close(), 0);
    assert.deepEqual(folders(), []);
    // Had closing waited for the download instead, the image would hold it now.
    assert.equal(readFileSync(image, 'utf8'), 'the image before the update');
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
});
