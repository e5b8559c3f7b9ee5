// The entry screen's refresh until every card of 20 ready copies of 1,000
// records each is checked, against 20 bare meta-bucket reads through the
// bridge at once, in the same page and run (web/testing/bench/entry-bench.ts).
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const WORKSPACES = 20;
const RECORDS = 1_000;
const RUNS = 21;
/** Unrecorded rounds first, so the figures are of warmed code. */
const WARM_UP_RUNS = 3;

const app = await launchApp();
const call = (source, ...args) => app.executeAsync(`const bench = await window.__HALVANE_TEST__.entryBench(); ${source}`, ...args);
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  const chunks = await call('return await bench.prepareEntryBench(arguments[0], arguments[1]);', WORKSPACES, RECORDS);
  for (let chunk = 0; chunk < chunks; chunk++) await call('await bench.seedEntryBench(arguments[0]);', chunk);
  await call('await bench.entryBenchRounds(arguments[0]);', WARM_UP_RUNS);
  const rounds = await call('return await bench.entryBenchRounds(arguments[0]);', RUNS);
  await call('await bench.finishEntryBench();');
  const lines = await call('return bench.entryBenchLines(...arguments);', WORKSPACES, RECORDS, rounds);
  for (const line of lines) console.log(line);
} catch (error) {
  console.error(`entry refresh bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
