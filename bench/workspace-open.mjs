// openExistingWorkspaceStorage of a bound workspace of 50,000 records on the
// host's workspace database, against one bare read of its meta bucket through
// the bridge, in the same page and run (web/testing/bench/open-bench.ts). The
// opening reads the meta record only, so the ratio stays near the number of
// meta reads it makes, whatever the workspace's size.
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const WORKSPACE = 'bench-open';
const RECORDS = 50_000;
const RUNS = 31;
/** Unrecorded rounds first, so the figures are of warmed code. */
const WARM_UP_RUNS = 3;

const app = await launchApp();
// One page-script call per step: each stays well within the driver's script time-out.
const call = (source, ...args) => app.executeAsync(`const bench = await window.__HALVANE_TEST__.openBench(); ${source}`, ...args);
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  const chunks = await call('return await bench.prepareOpenBench(arguments[0], arguments[1]);', WORKSPACE, RECORDS);
  for (let chunk = 0; chunk < chunks; chunk++) await call('await bench.seedOpenBench(arguments[0]);', chunk);
  await call('await bench.openBenchRounds(arguments[0]);', WARM_UP_RUNS);
  const rounds = await call('return await bench.openBenchRounds(arguments[0]);', RUNS);
  await call('await bench.finishOpenBench();');
  const lines = await call('return bench.openBenchLines(...arguments);', RECORDS, rounds);
  for (const line of lines) console.log(line);
} catch (error) {
  console.error(`opening bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
