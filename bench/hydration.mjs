// A full hydration of a bound workspace of 50,000 records on the host's
// workspace database, against JSON.parse of the same answer text, in the same
// page and run (web/testing/hydration-bench.ts); the raw read of that answer
// is printed beside it, so the ratio can be told apart into transport and the
// store's own work.
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const RECORDS = 50_000;
const RUNS = 9;

const app = await launchApp();
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  const lines = await app.executeAsync(`
    const bench = await window.__HALVANE_TEST__.hydrationBench();
    return bench.hydrationBenchLines(await bench.benchHydration(arguments[0]));`,
  { workspaceId: 'bench-hydration', records: RECORDS, runs: RUNS });
  for (const line of lines) console.log(line);
} finally {
  await app.quit();
  process.exit(0);
}
