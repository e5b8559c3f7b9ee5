// One instance per session: later launches hand their arguments to the first,
// sign-in links reach the page, and the window comes to the front. The scheme
// is registered with the desktop at every start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { appEnv, BINARY, freshHome, launchApp, runBinary, sleep, waitFor } from './harness.mjs';

const LINK = 'halvane://auth?token=first-launch';
const ENTRY = 'halvane_desktop-handler.desktop';

// A window manager, so that minimising and focusing mean something.
let wm;
test.before(async () => {
  wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  await sleep(500);
});
test.after(() => wm?.kill());

const current = async (app) => (await app.invoke('plugin:deep-link|get_current')).value;
const windowFlag = async (app, name) => (await app.invoke(`plugin:window|${name}`)).value;

function minimize() {
  const found = spawnSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Halvane$', 'windowminimize'], { timeout: 10_000 });
  assert.equal(found.status, 0, String(found.stderr));
}

test('a first launch with one link makes it the current link; a second argument makes none', async () => {
  const withLink = await launchApp({ args: [LINK] });
  assert.deepEqual(await current(withLink), [LINK]);
  assert.equal(await withLink.close(), 0);

  const twoArgs = await launchApp({ args: [LINK, 'extra'] });
  assert.equal(await current(twoArgs), null);
  assert.equal(await twoArgs.close(), 0);
});

test('later launches hand over to the running instance and end with status 0', async () => {
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await app.execute(`window.__links = []; window.__HALVANE_EVENTS__.listen('deep-link://new-url', (e) => window.__links.push(e.payload));`);
    const links = () => app.execute('return window.__links');

    minimize();
    await waitFor(() => windowFlag(app, 'is_minimized'), { what: 'the window to be minimised' });
    const second = await runBinary(['halvane://auth?token=second'], { paths });
    assert.equal(second.status, 0, second.stderr);
    await waitFor(async () => (await links()).length === 1, { what: 'the link event' });
    assert.deepEqual(await links(), [['halvane://auth?token=second']]);
    assert.deepEqual(await current(app), ['halvane://auth?token=second']);
    await waitFor(async () => !(await windowFlag(app, 'is_minimized')) && (await windowFlag(app, 'is_focused')), {
      what: 'the window to come back focused',
    });

    // Without a link, or with another scheme, a launch only focuses the window.
    for (const args of [[], ['https://example.com/'], ['HALVANE://AUTH?token=a', 'two']]) {
      minimize();
      await waitFor(() => windowFlag(app, 'is_minimized'), { what: 'the window to be minimised' });
      const launch = await runBinary(args, { paths });
      assert.equal(launch.status, 0, launch.stderr);
      await waitFor(async () => !(await windowFlag(app, 'is_minimized')), { what: 'the window to come back' });
    }
    assert.deepEqual(await current(app), ['halvane://auth?token=second']);
    assert.equal((await links()).length, 1);

    // The scheme compares without regard to case.
    assert.equal((await runBinary(['HALVANE://auth?token=upper'], { paths })).status, 0);
    await waitFor(async () => (await links()).length === 2, { what: 'the second link event' });

    // The desktop's URL handling reaches the running instance through the entry
    // (as on a GNOME desktop: xdg-open hands the link to GIO, which reads the
    // quoted Exec line as desktops do; xdg-open's own fallback parser cannot).
    const opened = spawnSync('xdg-open', ['halvane://auth?token=opened'], {
      env: { ...appEnv(paths), XDG_CURRENT_DESKTOP: 'GNOME' },
      timeout: 20_000,
    });
    assert.equal(opened.status, 0, String(opened.stderr));
    await waitFor(async () => (await links()).length === 3, { what: 'the xdg-open link', timeout: 20_000 });
    assert.deepEqual((await links())[2], ['halvane://auth?token=opened']);

    // A bus address that does not work: an ordinary instance, side by side.
    const lonely = await runBinary(['--halvane-test-exit-on-load'], { env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } });
    assert.equal(lonely.status, 0, lonely.stderr);
    assert.equal(lonely.stderr.trim(), '');
  } finally {
    assert.equal(await app.close(), 0);
  }
});

// Stub registration tools that log their arguments, then run the real ones
// (or exit with the given status).
function stubTools(dir, { xdgMimeStatus } = {}) {
  mkdirSync(dir, { recursive: true });
  const log = join(dir, 'calls.log');
  for (const tool of ['update-desktop-database', 'xdg-mime']) {
    const real = spawnSync('sh', ['-c', `command -v ${tool}`])
      .stdout.toString()
      .trim();
    const body = tool === 'xdg-mime' && xdgMimeStatus !== undefined ? `exit ${xdgMimeStatus}` : `exec ${real} "$@"`;
    writeFileSync(join(dir, tool), `#!/bin/sh\necho "${tool} $*" >> '${log}'\n${body}\n`);
    chmodSync(join(dir, tool), 0o755);
  }
  return { env: { PATH: `${dir}:${process.env.PATH}` }, calls: () => readFileSync(log, 'utf8').trim().split('\n') };
}

test('the desktop entry is written once with its lines and mode, and the tools run at every start', async () => {
  const paths = freshHome();
  const tools = stubTools(join(paths.home, 'bin'));
  const first = await runBinary(['--halvane-test-exit-on-load'], { paths, env: tools.env });
  assert.equal(first.status, 0, first.stderr);
  const folder = join(paths.data, 'applications');
  const file = join(folder, ENTRY);
  assert.equal(
    readFileSync(file, 'utf8'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Halvane',
      `Exec="${BINARY}" %u`,
      'Terminal=false',
      'MimeType=x-scheme-handler/halvane',
      'NoDisplay=true',
      '',
    ].join('\n'),
  );
  assert.equal(statSync(file).mode & 0o777, 0o666 & ~process.umask());
  const written = statSync(file).mtimeMs;

  await sleep(50);
  const again = await runBinary(['--halvane-test-exit-on-load'], { paths, env: tools.env });
  assert.equal(again.status, 0, again.stderr);
  assert.equal(statSync(file).mtimeMs, written, 'an up-to-date entry is not rewritten');
  const registration = [`update-desktop-database ${folder}`, `xdg-mime default ${ENTRY} x-scheme-handler/halvane`];
  assert.deepEqual(tools.calls(), [...registration, ...registration]);
});

test('a program path that needs escapes is written safely', async () => {
  const paths = freshHome();
  const folder = join(paths.home, 'we"ird $HOME `id` 100% \\dir');
  mkdirSync(folder, { recursive: true });
  const binary = join(folder, 'halvane_desktop');
  copyFileSync(BINARY, binary);
  chmodSync(binary, 0o755);
  const run = await runBinary(['--halvane-test-exit-on-load'], { paths, binary, timeout: 40_000 });
  assert.equal(run.status, 0, run.stderr);
  const entry = readFileSync(join(paths.data, 'applications', ENTRY), 'utf8');
  const quoted = binary.replace(/["`$\\]/g, (c) => `\\${c}`);
  const expected = `"${quoted}"`.replace(/\\/g, '\\\\').replace(/%/g, '%%');
  assert.ok(entry.includes(`Exec=${expected} %u\n`), entry);
});

test('a registration tool that fails ends start-up with status 101', async () => {
  const paths = freshHome();
  const tools = stubTools(join(paths.home, 'bin'), { xdgMimeStatus: 3 });
  const run = await runBinary([], { paths, env: tools.env });
  assert.equal(run.status, 101, run.stderr);
  assert.ok(run.lines.includes('Failed to setup app: xdg-mime exited with status 3'), run.stderr);
});
