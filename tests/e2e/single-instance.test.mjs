// One instance per session: later launches hand their arguments to the first,
// sign-in links reach the page, and the window comes to the front. The scheme
// is registered with the desktop at every start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { appEnv, BINARY, freshHome, gobjectPython, launchApp, runBinary, sleep, waitFor } from './harness.mjs';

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

test('a launch handed over while the plug-ins are still starting delivers its link', async () => {
  const paths = freshHome();
  const release = join(paths.home, 'release-plugins');
  // Held after single-instance has taken the bus name, before the link plug-in has read its schemes.
  const launching = launchApp({ paths, args: [`--halvane-test-hold-plugins=${release}`] });
  launching.catch(() => {});
  await waitFor(() => existsSync(`${release}.held`), { what: 'the plug-ins to be held', timeout: 20_000 });
  const second = await runBinary(['halvane://auth?token=early'], { paths });
  assert.equal(second.status, 0, second.stderr);
  writeFileSync(release, '');
  const app = await launching;
  try {
    assert.deepEqual(await current(app), ['halvane://auth?token=early']);
  } finally {
    assert.equal(await app.close(), 0);
  }
});

// How long a stub tool told to wait waits at most, so a run never hangs on it.
const STUB_WAIT_LIMIT_S = 15;

// Stub registration tools that log their arguments, then run the real ones
// (or exit with the given status). With `holdUpdate`, update-desktop-database
// first marks "<holdUpdate>.started", waits for the file <holdUpdate>, and
// marks "<holdUpdate>.exited" as it goes on.
function stubTools(dir, { xdgMimeStatus, holdUpdate } = {}) {
  mkdirSync(dir, { recursive: true });
  const log = join(dir, 'calls.log');
  for (const tool of ['update-desktop-database', 'xdg-mime']) {
    const real = spawnSync('sh', ['-c', `command -v ${tool}`])
      .stdout.toString()
      .trim();
    const body = tool === 'xdg-mime' && xdgMimeStatus !== undefined ? `exit ${xdgMimeStatus}` : `exec ${real} "$@"`;
    const hold =
      tool === 'update-desktop-database' && holdUpdate !== undefined
        ? [
            `touch '${holdUpdate}.started'`,
            `i=0; while [ ! -e '${holdUpdate}' ] && [ $i -lt ${STUB_WAIT_LIMIT_S * 50} ]; do sleep 0.02; i=$((i+1)); done`,
            `touch '${holdUpdate}.exited'`,
          ]
        : [];
    writeFileSync(join(dir, tool), ['#!/bin/sh', `echo "${tool} $*" >> '${log}'`, ...hold, body, ''].join('\n'));
    chmodSync(join(dir, tool), 0o755);
  }
  return { env: { PATH: `${dir}:${process.env.PATH}` }, calls: () => readFileSync(log, 'utf8').trim().split('\n') };
}

// GDK's view of the X display. With a file alone, keeps the whole screen in
// it; with a rectangle too, answers how many pixels of the rectangle's middle
// half (every fourth in both directions) differ from the kept screen.
const SCREEN_PROBE = `
import sys, gi
gi.require_version('Gdk', '3.0')
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gdk, GdkPixbuf
Gdk.init([])
root = Gdk.get_default_root_window()
if len(sys.argv) == 2:
    Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])
    sys.exit(0)
kept = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
x, y, w, h = (int(v) for v in sys.argv[2:6])
x, y, w, h = x + w // 4, y + h // 4, w // 2, h // 2
now = Gdk.pixbuf_get_from_window(root, x, y, w, h)
before = kept.new_subpixbuf(x, y, w, h).copy()
def pixel(image, r, c):
    data, stride, n = image.get_pixels(), image.get_rowstride(), image.get_n_channels()
    return bytes(data[r * stride + c * n:r * stride + c * n + 3])
print(sum(pixel(now, r, c) != pixel(before, r, c) for r in range(0, h, 4) for c in range(0, w, 4)))
`;
const gdkPython = gobjectPython('Gdk', '3.0');

function keepScreen(file) {
  assert.equal(spawnSync(gdkPython, ['-c', SCREEN_PROBE, file]).status, 0);
}

// Pixels in the middle of the visible window "Halvane" that differ from the
// kept screen: 0 while there is no such window or nothing has painted it.
function paintedSince(file) {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Halvane$', 'getwindowgeometry', '--shell'], {
    encoding: 'utf8',
  });
  if (found.status !== 0) return 0;
  const geometry = Object.fromEntries(
    found.stdout
      .trim()
      .split('\n')
      .map((line) => line.split('=')),
  );
  const probe = spawnSync(gdkPython, ['-c', SCREEN_PROBE, file, geometry.X, geometry.Y, geometry.WIDTH, geometry.HEIGHT], {
    encoding: 'utf8',
  });
  return probe.status === 0 ? Number(probe.stdout.trim()) : 0;
}

test(
  'the window is painted while the registration tools still run',
  { skip: gdkPython === undefined && 'no python3 with GObject introspection to look at the screen' },
  async () => {
    const paths = freshHome();
    const hold = join(paths.home, 'release-update');
    const tools = stubTools(join(paths.home, 'bin'), { holdUpdate: hold });
    const screen = join(paths.home, 'screen-before.png');
    keepScreen(screen);
    const running = runBinary(['--halvane-test-exit-on-load'], { paths, env: tools.env, timeout: 60_000 });
    await waitFor(() => existsSync(`${hold}.started`), { what: 'the registration tool to start', timeout: 20_000 });
    // Well inside the stub's own limit, so only a window painted while it waits passes.
    await waitFor(() => paintedSince(screen) > 0, { what: 'the window to be painted', timeout: (STUB_WAIT_LIMIT_S * 1000) / 2 });
    assert.ok(!existsSync(`${hold}.exited`), 'the window was painted before the tool ended');

    // The start-up ends (here: exits on load) only once the tools are done.
    writeFileSync(hold, '');
    const run = await running;
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(
      tools.calls().map((line) => line.split(' ')[0]),
      ['update-desktop-database', 'xdg-mime'],
    );
  },
);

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
