// Start-up to the first finished page load: the test build (started with
// --halvane-test-exit-on-load) against a bare WebKitGTK window loading one
// static page from a custom scheme, measured alternately in the same run.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [build = 'build-test', runs = '9'] = process.argv.slice(2);
const app = join(build, 'src/halvane_desktop');
const bare = join(build, 'bench/bench_bare_webview');

function once(binary, args) {
  const home = mkdtempSync(join(tmpdir(), 'halvane-bench-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
  const start = process.hrtime.bigint();
  const result = spawnSync(binary, args, { env, stdio: 'ignore', timeout: 60_000 });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  // WebKit's helper processes may still be writing their storage for a moment
  // after the app has exited.
  // WebKit's helper processes may still be writing there for a moment after
  // the app has ended; a folder left in /tmp is no reason to fail the figure.
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch {
    // left for the system's temporary-file cleanup
  }
  if (result.status !== 0) throw new Error(`${binary} ended with ${result.status ?? result.signal}`);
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
