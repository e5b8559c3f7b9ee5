// A full hydration of a bound workspace of 50,000 records on the host's
// workspace database, against JSON.parse of the same answer text, in the same
// page and run (web/testing/bench/hydration-bench.ts); the raw read of that answer
// is printed beside it, so the ratio can be told apart into transport and the
// store's own work.
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const WORKSPACE = 'bench-hydration';
const RECORDS = 50_000;
const RUNS = 9;
/** Unrecorded rounds first, so the figures are of warmed code. */
const WARM_UP_ROUNDS = 2;

const app = await launchApp();
// One page-script call per step: each stays well within the driver's script time-out.
const call = (source, ...args) => app.executeAsync(`const bench = await window.__HALVANE_TEST__.hydrationBench(); ${source}`, ...args);
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  const chunks = await call('return await bench.prepareHydrationBench(arguments[0], arguments[1]);', WORKSPACE, RECORDS);
  for (let chunk = 0; chunk < chunks; chunk++) await call('await bench.seedHydrationBench(arguments[0]);', chunk);
  const rounds = [];
  let answerBytes = 0;
  for (let round = -WARM_UP_ROUNDS; round < RUNS; round++) {
    const result = await call('return await bench.hydrationBenchRound();');
    answerBytes = result.answerBytes;
    if (round >= 0) rounds.push(result);
  }
  await call('await bench.finishHydrationBench();');
  const lines = await call('return bench.hydrationBenchLines(...arguments);', RECORDS, answerBytes, rounds);
  for (const line of lines) console.log(line);
} catch (error) {
  console.error(`hydration bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
