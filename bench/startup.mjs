// Start-up, each figure against a bare WebKitGTK window loading one static
// page from a custom scheme (bench/bare_webview.cpp), measured alternately in
// the same run:
// - to the first finished page load (--halvane-test-exit-on-load);
// - to the entry screen painted, on a fresh profile, and to an empty
//   workspace and one of 10,000 actions painted (its first rows), each on a
//   copy of a profile seeded once (--halvane-test-exit-when-painted), each
//   against the bare window's
//   second frame after its script ran, its page as large as the app's files.
import { spawnSync } from 'node:child_process';
import { cpSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [build = 'build-test', runs = '9'] = process.argv.slice(2);
const app = join(build, 'src/halvane_desktop');
const bare = join(build, 'bench/bench_bare_webview');

// One start, timed. A baseline's start that fails is tried once more, and
// said: the bare window ends with status 1 only when GTK cannot open the
// display (bench/bare_webview.cpp says so on its standard error), a fault of
// the virtual display of that moment that says nothing about the app.
function once(binary, args, template = null) {
  try {
    return start(binary, args, template);
  } catch (error) {
    if (binary !== bare) throw error;
    console.log(`bench: the bare window's start failed (${error.message}); tried once more`);
    return start(binary, args, template);
  }
}

function start(binary, args, template) {
  const home = mkdtempSync(join(tmpdir(), 'halvane-bench-'));
  if (template !== null) cpSync(template, home, { recursive: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
  const start = process.hrtime.bigint();
  const result = spawnSync(binary, args, { env, stdio: ['ignore', 'ignore', 'pipe'], timeout: 60_000 });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  // WebKit's helper processes may still be writing there for a moment after
  // the app has ended; a folder left in /tmp is no reason to fail the figure.
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch {
    // left for the system's temporary-file cleanup
  }
  if (result.status !== 0) {
    const said = `${result.stderr ?? ''}`.trim().split('\n').at(-1);
    throw new Error(`${binary} ended with ${result.status ?? result.signal}${said ? `: ${said}` : ''}`);
  }
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
once(bare, []);
once(app, ['--halvane-test-exit-on-load']);
const appTimes = [];
const bareTimes = [];
for (let i = 0; i < Number(runs); i++) {
  bareTimes.push(once(bare, []));
  appTimes.push(once(app, ['--halvane-test-exit-on-load']));
}
if (process.env.BENCH_VERBOSE) console.log({ appTimes, bareTimes });
const figure = median(appTimes);
const baseline = median(bareTimes);
console.log(
  `startup_to_first_load  app ${figure.toFixed(1)} ms  baseline ${baseline.toFixed(1)} ms  ratio ${(figure / baseline).toFixed(2)}  (median of ${runs})`,
);

// The app's page as the bare window's page size: every file the build embeds.
const files = (folder) =>
  readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? files(join(folder, entry.name)) : [join(folder, entry.name)],
  );
const pageBytes = files(join(build, 'dist-desktop'))
  .filter((file) => /\.(html|js|css)$/.test(file))
  .reduce((sum, file) => sum + statSync(file).size, 0);
const barePainted = ['--until-painted', `--page-bytes=${pageBytes}`];

function paintedFigure(label, selector, template) {
  const painted = [`--halvane-test-exit-when-painted=${selector}`];
  once(bare, barePainted);
  once(app, painted, template);
  const appTimes = [];
  const bareTimes = [];
  for (let i = 0; i < Number(runs); i++) {
    bareTimes.push(once(bare, barePainted));
    appTimes.push(once(app, painted, template));
  }
  const figure = median(appTimes);
  const baseline = median(bareTimes);
  console.log(
    `${label}  app ${figure.toFixed(1)} ms  baseline (bare window, ${(pageBytes / 1024).toFixed(0)} KiB page, painted) ${baseline.toFixed(1)} ms  ratio ${(figure / baseline).toFixed(2)}  (median of ${runs})`,
  );
}

paintedFigure('startup_to_entry_screen_painted', '#entry-home', null);

// Profiles with a local workspace of 10,000 actions and an empty one, made
// through the app; each run starts on a copy of one. The empty workspace's
// start-up is what the 10,000 actions' cannot go below.
const { freshHome, launchApp, waitFor } = await import('../tests/e2e/harness.mjs');
async function seededHome(actions, shown) {
  const seeded = freshHome();
  const seeding = await launchApp({ paths: seeded });
  try {
    await seeding.setScriptTimeout(300_000);
    await seeding.executeAsync(
      `const bench = await window.__HALVANE_TEST__.appRootBench();
      await bench.seedLocalActions('bench-startup', arguments[0]); bench.activate('bench-startup', ['bench-startup']);`,
      actions,
    );
    await seeding.reload();
    await waitFor(() => seeding.execute(`return document.querySelector(arguments[0]) !== null`, shown), {
      timeout: 120_000,
      what: 'the seeded workspace',
    });
  } finally {
    await seeding.close();
  }
  for (const leftover of ['app.pid', 'exit-status', 'stdout.txt', 'stderr.txt', 'launch-app.sh', 'launch.pids'])
    rmSync(join(seeded.home, leftover), { force: true });
  return seeded.home;
}
const EMPTY_SHOWN = '.actions__status:not([aria-busy])';
paintedFigure('startup_to_empty_workspace_painted', EMPTY_SHOWN, await seededHome(0, EMPTY_SHOWN));
paintedFigure('startup_to_10000_actions_painted', 'li[data-action-id]', await seededHome(10000, 'li[data-action-id]'));
process.exit();
