// The end-to-end harness: one WebKitWebDriver per test file, app instances of
// the real test build with fresh HOME/XDG folders, page-script access to the
// real command router, and screenshots kept for failing tests.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { markPackageKind } from '../../scripts/mark-package-kind.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const BINARY = process.env.HALVANE_E2E_BINARY ?? join(here, '../../build-test/src/halvane_desktop');
export const ARTIFACTS = join(here, 'artifacts');
export const PAGE_ORIGIN = 'app://localhost';
const KEYRING_SCRIPT = join(here, '../../scripts/with-test-keyring');
export const SERVICE_PORT = Number(process.env.HALVANE_TEST_SERVICE_PORT) || 47615;
export const SERVICE_ORIGIN = `http://127.0.0.1:${SERVICE_PORT}`;
/** The project's version, which the app answers for "plugin:app|version". */
export const APP_VERSION = readFileSync(join(here, '../../CMakeLists.txt'), 'utf8').match(/project\(\S+ VERSION (\S+)/)[1];

const APP_EXIT_WAIT_MS = 15_000;
// The key under which WebDriver answers an element's reference.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';
const DRIVER_START_WAIT_MS = 10_000;
const SCREENSHOT_WAIT_MS = 20_000;
// Debian's python3, where python3-gi installs GDK's bindings.
const DISPLAY_PYTHON = '/usr/bin/python3';
// argv: the PNG file, then x, y, width and height of the part of the display to keep.
const CAPTURE_WINDOW = `import sys
import gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
file, x, y, width, height = sys.argv[1], *map(int, sys.argv[2:6])
root = Gdk.get_default_root_window()
x, y = max(0, x), max(0, y)
width, height = min(width, root.get_width() - x), min(height, root.get_height() - y)
shot = Gdk.pixbuf_get_from_window(root, x, y, width, height)
if shot is None:
    sys.exit('the display could not be read')
shot.savev(file, 'png', [], [])
`;

// Whatever a test file started ends with its process, even when a test fails
// half-way: the driver, app processes and temporary folders.
const cleanups = [];
process.on('exit', () => {
  for (const cleanup of cleanups.reverse()) {
    try {
      cleanup();
    } catch {
      // keep cleaning up the rest
    }
  }
});

// Running under the test runner: a failing test keeps a screenshot of every
// app instance still open, whichever way the test launched it.
const liveApps = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  const { afterEach } = await import('node:test');
  afterEach(async (t) => {
    if (t.passed) return;
    for (const app of liveApps) await app.screenshot(`${t.fullName ?? t.name}`).catch(() => {});
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, { timeout = 10_000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}
export { waitFor };

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// WebKitWebDriver holds one session at a time, so instances open at the same
// time each have a driver of their own; a driver whose session has ended
// serves the next launch.
const drivers = [];
async function startDriver() {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  child.unref();
  cleanups.push(() => child.kill());
  await waitFor(
    async () => {
      try {
        return (await fetch(`${base}/status`)).ok;
      } catch {
        return false;
      }
    },
    { timeout: DRIVER_START_WAIT_MS, what: 'WebKitWebDriver' },
  );
  return base;
}

// A driver without a session (started when none is free), held for the caller
// until it hands it back with releaseDriver.
async function takeDriver() {
  const idle = drivers.find((driver) => !driver.taken);
  if (idle) {
    idle.taken = true;
    return idle;
  }
  const driver = { taken: true, base: null };
  drivers.push(driver);
  try {
    driver.base = await startDriver();
  } catch (error) {
    drivers.splice(drivers.indexOf(driver), 1);
    throw error;
  }
  return driver;
}

const releaseDriver = (driver) => {
  driver.taken = false;
};

async function wd(base, method, path, body, { timeoutMs } = {}) {
  const response = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: timeoutMs ? AbortSignal.timeout(timeoutMs) : undefined,
  });
  const json = await response.json();
  if (json.value && json.value.error) {
    const error = new Error(`WebDriver ${method} ${path}: ${json.value.error}: ${json.value.message}`);
    error.webdriver = json.value.error;
    throw error;
  }
  return json.value;
}

// Rows of a query on a database file, read by an independent sqlite3. The
// app writes while it runs (and folds its log into the file): a read that
// meets its lock is tried again shortly.
export function sqlite3(file, sql) {
  for (let attempt = 0; ; attempt++) {
    try {
      const text = execFileSync('sqlite3', ['-bail', '-json', file, sql], { encoding: 'utf8' }).trim();
      return text === '' ? [] : JSON.parse(text);
    } catch (error) {
      if (attempt >= 50 || !/database is locked/.test(String(error.message))) throw error;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
    }
  }
}

// The entries of one bucket of a workspace database, [key, value] in key order.
export function workspaceBucket(file, bucket) {
  return sqlite3(file, `SELECT key, value FROM workspace_flat_entries WHERE bucket = '${bucket}' ORDER BY key`).map((row) => [
    row.key,
    JSON.parse(row.value),
  ]);
}

// A python3 that has GObject introspection for `namespace` at `version`
// (Debian's first, where python3-gi installs), or undefined when none has:
// the stubs and probes that need one skip without it.
export function gobjectPython(namespace, version) {
  return ['/usr/bin/python3', 'python3'].find(
    (python) => spawnSync(python, ['-c', `import gi; gi.require_version('${namespace}', '${version}')`]).status === 0,
  );
}

// The SQLite file an instance with these folders keeps a workspace in.
export const workspaceDatabase = (paths, workspace) => join(paths.data, 'com.halvane.desktop', 'sqlite', `kest_flat_v1_${workspace}.db`);

// A fresh HOME with its own XDG data, config and cache folders (the web
// view's HTTP cache is under the last), so everything an instance writes is
// below its HOME.
export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'halvane-e2e-'));
  const paths = { home, data: join(home, 'data'), config: join(home, 'config'), cache: join(home, 'cache') };
  mkdirSync(paths.data, { recursive: true });
  mkdirSync(paths.config, { recursive: true });
  mkdirSync(paths.cache, { recursive: true });
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  return paths;
}

export function appEnv(paths) {
  return {
    ...process.env,
    HOME: paths.home,
    XDG_DATA_HOME: paths.data,
    XDG_CONFIG_HOME: paths.config,
    XDG_CACHE_HOME: paths.cache,
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
}

// Runs the binary without WebDriver; answers its exit status and output.
export function runBinary(args = [], { paths = freshHome(), env = {}, timeout = 20_000, binary = BINARY } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env: { ...appEnv(paths), ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${binary} ${args.join(' ')} did not end within ${timeout} ms`));
    }, timeout);
    child.on('exit', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr, lines: stderr.split('\n').filter(Boolean) });
    });
  });
}

// The driver starts the binary itself: a wrapper script gives it its folders
// (and `extra` variables) and records its exit status, standard output and
// standard error, and the processes a cleanup ends (launch.pids). With
// `ownBus` the wrapper first enters a private session bus and keyring of its
// own (scripts/with-test-keyring), which sets HOME and XDG folders of its own,
// so a second script sets the instance's again inside.
function writeWrapper(paths, extra = {}, binary = BINARY, { ownBus = false } = {}) {
  const wrapper = join(paths.home, 'launch-app.sh');
  const env = {
    ...extra,
    HOME: paths.home,
    XDG_DATA_HOME: paths.data,
    XDG_CONFIG_HOME: paths.config,
    XDG_CACHE_HOME: paths.cache,
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
  const quote = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;
  const file = (name) => quote(join(paths.home, name));
  // Each line "<role> <pid> <start time>", so that a cleanup never ends a
  // process that only reuses the pid. The scripts are recorded too: one that
  // outlived its app would write into folders that are being removed.
  const recorded = ownBus
    ? [
        // From the wrapper down to this script (none between when the walk
        // does not reach the wrapper), then the bus and keyring daemons.
        'p=$$ chain=$$',
        'while [ "$p" != "$HALVANE_E2E_WRAPPER_PID" ]; do',
        "  p=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status)",
        '  if [ -z "$p" ] || [ "$p" -le 1 ]; then chain=$$; break; fi',
        '  chain="$p $chain"',
        'done',
        'for p in $chain; do echo "script $p $(started $p)"; done',
        'echo "daemon $HALVANE_TEST_BUS_PID $(started $HALVANE_TEST_BUS_PID)"',
        'echo "daemon $HALVANE_TEST_KEYRING_PID $(started $HALVANE_TEST_KEYRING_PID)"',
      ]
    : ['echo "script $$ $(started $$)"'];
  const run = [
    '#!/bin/sh',
    ...Object.entries(env).map(([k, v]) => `export ${k}=${quote(v)}`),
    "started() { sed 's/.*) //' /proc/$1/stat | cut -d' ' -f20; }",
    '{',
    ...recorded.map((line) => `  ${line}`),
    `} > ${file('launch.tmp')}`,
    `mv ${file('launch.tmp')} ${file('launch.pids')}`,
    ...(ownBus ? ['unset HALVANE_E2E_WRAPPER_PID'] : []),
    `rm -f ${file('exit-status')}`,
    `${quote(binary)} "$@" >>${file('stdout.txt')} 2>>${file('stderr.txt')} &`,
    'pid=$!',
    `echo $pid > ${file('app.pid')}`,
    'wait $pid',
    `echo $? > ${file('exit-status.tmp')}`,
    `mv ${file('exit-status.tmp')} ${file('exit-status')}`,
    '',
  ];
  if (!ownBus) {
    writeFileSync(wrapper, run.join('\n'));
    chmodSync(wrapper, 0o755);
    return wrapper;
  }

  const inside = join(paths.home, 'launch-app-inside-bus.sh');
  // The keyring script's root goes below HOME (TMPDIR), so that it goes with
  // the folders even when the script is killed before its own clean-up; the
  // app itself sees the run's TMPDIR.
  const tmpdir = process.env.TMPDIR === undefined ? 'unset TMPDIR' : `export TMPDIR=${quote(process.env.TMPDIR)}`;
  writeFileSync(inside, [run[0], tmpdir, `printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > ${file('bus-address')}`, ...run.slice(1)].join('\n'));
  writeFileSync(
    wrapper,
    [
      '#!/bin/sh',
      // Inside the suite's own keyring run this is unset already; set, it would
      // make the script take the suite's bus for its own.
      'unset HALVANE_TEST_KEYRING_ROOT',
      'export HALVANE_E2E_WRAPPER_PID=$$',
      `export TMPDIR=${quote(paths.home)}`,
      `exec ${quote(KEYRING_SCRIPT)} /bin/sh ${quote(inside)} "$@"`,
      '',
    ].join('\n'),
  );
  chmodSync(wrapper, 0o755);
  return wrapper;
}

// A process's start time (clock ticks after boot), or null when there is no
// such process.
function processStart(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  } catch {
    return null;
  }
}

// The processes a launch's wrapper recorded, as {role: "script" | "daemon",
// pid, start}; none before it has run.
function launchProcesses(paths) {
  const file = join(paths.home, 'launch.pids');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .trim()
    .split('\n')
    .map((line) => line.split(' '))
    .filter(([, pid, start]) => /^\d+$/.test(pid) && start !== undefined)
    .map(([role, pid, start]) => ({ role, pid: Number(pid), start }));
}

function killRecorded(processes) {
  for (const recorded of processes) {
    if (processStart(recorded.pid) !== recorded.start) continue;
    try {
      process.kill(recorded.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Both themes at full size and at the window's smallest.
const THEMED_CASES = [
  ['light', 1280, 800],
  ['light', 900, 600],
  ['dark', 1280, 800],
  ['dark', 900, 600],
];

class App {
  constructor(session, paths, driver) {
    this.session = session;
    this.paths = paths;
    this.closed = false;
    this.driver = driver;
    /** The address of the WebKitWebDriver that holds this instance's session. */
    this.driverAddress = driver.base;
  }

  wd(method, path, body) {
    return wd(this.driver.base, method, path, body);
  }

  // Runs `source` (a function body) in the page with `args`; answers its value.
  execute(source, ...args) {
    return this.wd('POST', `/session/${this.session}/execute/sync`, { script: source, args });
  }

  // Like execute, but awaits the promise that the function body returns.
  executeAsync(source, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve((async function () { ${source} }).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error && error.stack || error) }));`;
    return this.wd('POST', `/session/${this.session}/execute/async`, { script, args }).then((r) => {
      if (!r.ok) throw new Error(`page script failed: ${r.error}`);
      return r.value;
    });
  }

  // Calls a native command through the real transport: {ok, status, value | error}.
  invoke(name, args = {}) {
    return this.executeAsync(
      `const [name, args] = arguments;
       const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
         method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
       const text = await r.text();
       return r.status === 200 ? { ok: true, status: r.status, value: JSON.parse(text) } : { ok: false, status: r.status, error: text };`,
      name,
      args,
    );
  }

  // The credential record of the keyring this instance runs against, as the
  // host reads it ({} when there is none).
  async keyringRecord() {
    const answer = await this.invoke('credentials_load');
    if (!answer.ok) throw new Error(`credentials_load answered ${answer.status}: ${answer.error}`);
    return answer.value;
  }

  // Calls a raw-body command: `bytes` is an array of numbers, `headers` its x- headers.
  invokeBytes(name, bytes, headers = {}) {
    return this.executeAsync(
      `const [name, bytes, headers] = arguments;
       const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
         method: 'POST', headers: { 'Content-Type': 'application/octet-stream', ...headers }, body: new Uint8Array(bytes) });
       const text = await r.text();
       return r.status === 200 ? { ok: true, status: r.status, value: JSON.parse(text) } : { ok: false, status: r.status, error: text };`,
      name,
      bytes,
      headers,
    );
  }

  url() {
    return this.wd('GET', `/session/${this.session}/url`);
  }

  // The page's element for a CSS selector, as WebDriver names it (waits until it exists).
  async element(selector) {
    const found = await waitFor(
      () =>
        this.wd('POST', `/session/${this.session}/element`, { using: 'css selector', value: selector }).catch((error) => {
          if (error.webdriver === 'no such element') return null;
          throw error;
        }),
      { what: `the element ${selector}` },
    );
    return found[ELEMENT_KEY];
  }

  // Keys typed into an element, clicks and its text, as the user's input reaches the page.
  async type(selector, text) {
    await this.wd('POST', `/session/${this.session}/element/${await this.element(selector)}/value`, { text });
  }

  // Empties a field as a user's select-all and delete would: the value set
  // and an "input" event, which is what the interface's fields listen for.
  // (WebDriver's clear sends only "change", and a render that its blur
  // causes puts the old text back before anything else sees it.)
  async clear(selector) {
    await this.execute(
      `const field = arguments[0];
       field.focus();
       Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), 'value').set.call(field, '');
       field.dispatchEvent(new Event('input', { bubbles: true }));`,
      { [ELEMENT_KEY]: await this.element(selector) },
    );
  }

  async click(selector) {
    await this.wd('POST', `/session/${this.session}/element/${await this.element(selector)}/click`, {});
  }

  async text(selector) {
    return this.wd('GET', `/session/${this.session}/element/${await this.element(selector)}/text`);
  }

  // Reloads the page as the user would and waits for it and the test hooks again.
  async reload() {
    await this.wd('POST', `/session/${this.session}/refresh`, {});
    await waitFor(async () => (await this.execute('return document.readyState')) === 'complete', { what: 'the page to load' });
    await waitFor(() => this.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  }

  // How long page script may run before the driver gives up on it (the
  // driver's own default is 30 s).
  setScriptTimeout(ms) {
    return this.wd('POST', `/session/${this.session}/timeouts`, { script: ms });
  }

  windowRect() {
    return this.wd('GET', `/session/${this.session}/window/rect`);
  }

  setWindowRect(rect) {
    return this.wd('POST', `/session/${this.session}/window/rect`, rect);
  }

  // The app's window as it shows on the display. WebKitWebDriver's own
  // screenshot command never answers for this app under Xvfb, so the window's
  // rectangle is read from the display itself (GDK through python3-gi).
  async screenshot(name) {
    const { x, y, width, height } = await this.windowRect();
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = join(ARTIFACTS, `${name.replace(/[^A-Za-z0-9._-]+/g, '_')}.png`);
    // Bounded: a screenshot must never hold up a failing run for minutes.
    execFileSync(DISPLAY_PYTHON, ['-c', CAPTURE_WINDOW, file, ...[x, y, width, height].map((n) => String(Math.round(n)))], {
      timeout: SCREENSHOT_WAIT_MS,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    return file;
  }

  // Screenshots of the page in each [theme, width, height], named "<name>
  // <theme> <width>x<height>"; the theme is set on the document alone (the
  // stored setting stays), and the page is put back in light at 1280 × 800.
  async themedScreenshots(name, cases = THEMED_CASES) {
    const setTheme = (theme) =>
      this.execute(`document.documentElement.dataset.theme = arguments[0]; document.documentElement.style.colorScheme = arguments[0];`, theme);
    for (const [theme, width, height] of cases) {
      await setTheme(theme);
      await this.setWindowRect({ width, height });
      await sleep(400);
      await this.screenshot(`${name} ${theme} ${width}x${height}`);
    }
    await setTheme('light');
    await this.setWindowRect({ width: 1280, height: 800 });
  }

  stderr() {
    const file = join(this.paths.home, 'stderr.txt');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  stdout() {
    const file = join(this.paths.home, 'stdout.txt');
    return existsSync(file) ? readFileSync(file, 'utf8') : '';
  }

  // Waits for the process to end and answers its exit status.
  async exitStatus(timeout = APP_EXIT_WAIT_MS) {
    const file = join(this.paths.home, 'exit-status');
    await waitFor(() => existsSync(file), { timeout, what: 'the app to exit' });
    return Number(readFileSync(file, 'utf8').trim());
  }

  // Closes the window as a user would and answers the exit status.
  async close() {
    if (this.closed) return this.exitStatus();
    this.closed = true;
    liveApps.delete(this);
    await this.wd('DELETE', `/session/${this.session}/window`).catch(() => {});
    const status = await this.exitStatus();
    await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
    releaseDriver(this.driver);
    return status;
  }

  // Ends the session whatever the state of the app.
  async quit() {
    if (this.closed) return;
    this.closed = true;
    liveApps.delete(this);
    await this.wd('DELETE', `/session/${this.session}`).catch(() => {});
    releaseDriver(this.driver);
  }
}

// Copies the test build to `<home>/<folder>/halvane_desktop` with its
// package-kind marker set to `kind`, as a package would hold it; answers the
// copy's path.
export function copyBinary(paths, { kind, folder = 'installed' }) {
  const dir = join(paths.home, folder);
  mkdirSync(dir, { recursive: true });
  const copy = join(dir, 'halvane_desktop');
  copyFileSync(BINARY, copy);
  chmodSync(copy, 0o755);
  markPackageKind(copy, kind);
  return copy;
}

// Starts an instance of the test build; `paths` reuses an earlier instance's
// folders, `env` adds variables (PATH with stub tools). `copy` ({kind,
// folder}, see copyBinary) runs a copy of the build instead, `binary` another
// executable; the one that runs is `app.binary`. `ownBus` runs it under a
// session bus and keyring of its own instead of the suite's: an independent
// device beside the suite's instances (`app.busAddress` is the bus it runs on).
export async function launchApp({ args = [], paths = freshHome(), env = {}, copy, binary: program = BINARY, ownBus = false } = {}) {
  const executable = copy === undefined ? program : copyBinary(paths, copy);
  const binary = writeWrapper(paths, env, executable, { ownBus });
  // Registered before the session is asked for (a launch that never answers
  // still leaves processes behind), and after the driver's, so that it runs
  // first.
  const driver = await takeDriver();
  cleanups.push(() => {
    // The scripts first, so that none goes on when its child ends; then the
    // app; then an own-bus instance's daemons, which may have no script left
    // to end them.
    const recorded = launchProcesses(paths);
    killRecorded(recorded.filter(({ role }) => role === 'script'));
    const pidFile = join(paths.home, 'app.pid');
    if (!existsSync(join(paths.home, 'exit-status')) && existsSync(pidFile)) {
      try {
        process.kill(Number(readFileSync(pidFile, 'utf8')), 'SIGKILL');
      } catch {
        // already gone
      }
    }
    killRecorded(recorded.filter(({ role }) => role === 'daemon'));
  });
  let created;
  try {
    created = await wd(driver.base, 'POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } },
      },
    });
  } catch (error) {
    releaseDriver(driver);
    throw error;
  }
  const app = new App(created.sessionId, paths, driver);
  app.binary = executable;
  liveApps.add(app);
  await waitFor(async () => (await app.execute('return document.readyState')) === 'complete', { what: 'the page to load' });
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  app.busAddress = ownBus ? readFileSync(join(paths.home, 'bus-address'), 'utf8') : process.env.DBUS_SESSION_BUS_ADDRESS;
  return app;
}

// Runs `body` in the page like executeAsync, with the test hooks as `h`.
export const inPage = (app, body, ...args) => app.executeAsync(`const h = window.__HALVANE_TEST__; ${body}`, ...args);

// A test body with an app instance that ends with the test; a failure keeps
// its screenshot first.
export function withApp(body, options = {}) {
  return async (t) => {
    const app = await launchApp(options);
    try {
      await body(app, t);
    } catch (error) {
      if (!app.closed) await app.screenshot(t.fullName ?? t.name).catch(() => {});
      throw error;
    } finally {
      await app.quit();
    }
  };
}

// ---- the screens as a user meets them, shared by the files that walk them ----

/** The test accounts' password (the stub's accounts are made with it). */
export const TEST_PASSWORD = 'correct horse battery staple';
const ENTER_KEY = '\uE007';

// The texts of every element a selector finds, and the first one's (or null).
export const texts = (app, selector) => app.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)`, selector);
export const textOf = async (app, selector) => (await texts(app, selector))[0] ?? null;

/** Clicks the button whose text is `text`, once there is one. */
export async function clickButton(app, text) {
  const find = `[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0])`;
  await waitFor(() => app.execute(`return Boolean(${find})`, text), { what: `the button ${text}` });
  await app.execute(`${find}.click()`, text);
}

/** The entry screen once its refresh has settled (the download links are the last thing it reads). */
export async function showEntry(app) {
  await app.element('#entry-my-workspaces');
  await waitFor(async () => (await textOf(app, '#entry-download-panel'))?.includes('Download'), { what: 'the download links' });
}

/** Signs in through the entry screen's form. */
export async function signInOnScreen(app, email, password = TEST_PASSWORD) {
  await app.click('#entry-sign-in');
  await app.type('#password-sign-in-email', email);
  await app.type('#password-sign-in-password', password);
  await app.click('#password-sign-in-submit');
  await app.element('#entry-sign-out');
}

/** Waits for the workspace screen of `name`. */
export const inWorkspace = (app, name, timeout = 20_000) =>
  waitFor(async () => (await textOf(app, '.workspace-screen__name')) === name, { what: `the workspace screen of ${name}`, timeout });

/** Creates a workspace from the entry screen (`sync`: in the account) and waits for its screen. */
export async function createWorkspace(app, name, { sync = false } = {}) {
  await app.click('#entry-new-workspace');
  if (sync) await app.click('#new-workspace-mode-sync');
  await app.type('#new-workspace-name', name);
  await app.click('#new-workspace-create');
  await inWorkspace(app, name);
}

/** The action titles the workspace screen shows, top first. */
export const actionTitles = (app) => app.execute(`return [...document.querySelectorAll('.actions__list .action__title')].map((input) => input.value)`);

/** Types a new action into the field at the top and waits for it to show. */
export async function addAction(app, title) {
  await app.type('input[aria-label="New action"]', `${title}${ENTER_KEY}`);
  await waitFor(async () => (await actionTitles(app)).includes(title), { what: `the action ${title}` });
}

/**
 * Screenshots "<name>" in light and "<name> dark 900x600", through the
 * app's own theme setting at the window's smallest size; light again after.
 */
export async function lightAndDark(app, name) {
  const theme = async (value) => {
    const answer = await app.invoke('plugin:window|set_theme', { value });
    if (!answer.ok) throw new Error(`set_theme ${value}: ${answer.error}`);
    await waitFor(() => app.execute(`return document.documentElement.dataset.theme === arguments[0]`, value), { what: `the ${value} theme` });
  };
  await app.setWindowRect({ width: 900, height: 600 });
  await sleep(300);
  await app.screenshot(`${name} light 900x600`);
  await theme('dark');
  await app.screenshot(`${name} dark 900x600`);
  await theme('light');
}
