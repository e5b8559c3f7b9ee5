// write() of the flat-v1 store in bound workspaces of 10,000 and 100,000
// records with queues of 0, 100 and 1,000 entries, against one change()
// putting the same row, in the same run: on the in-memory database here in
// Node, then on the host's database in the page of the test build. Both run
// the interface's own web/testing/bench/write-bench.ts. A last line per
// backend and queue compares the two workspace sizes: a write costs what it
// touches, so the figure should not grow with the workspace.
import { loadBenchModule } from './bundle.mjs';
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const SIZES = [10_000, 100_000];
const OUTBOXES = [0, 100, 1_000];
const SAMPLES = 60;
const PAGE_RUN_WAIT_MS = 20 * 60_000;
const runs = SIZES.map((records) => ({ workspace: `bench-write-${records}`, options: { records, outboxes: OUTBOXES, samples: SAMPLES } }));

const bench = await loadBenchModule('write-bench');
const memory = [];
for (const { workspace, options } of runs) {
  const cases = await bench.benchWrites(bench.memoryBackend(workspace), options);
  for (const line of bench.benchLines('memory', cases)) console.log(line);
  memory.push(...cases);
}
for (const line of bench.sizeLines('memory', memory)) console.log(line);

const app = await launchApp();
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  // The run outlasts the driver's script time-out: it goes on in the page
  // and is polled for.
  await app.execute(
    `
    const { createDesktopWorkspaceBackend, writeBench } = window.__HALVANE_TEST__;
    window.__writeBenchRun = { done: false };
    (async (runs) => {
      const lines = [];
      const all = [];
      for (const { workspace, options } of runs) {
        const cases = await writeBench.benchWrites(await createDesktopWorkspaceBackend(workspace), options);
        lines.push(...writeBench.benchLines('native', cases));
        all.push(...cases);
      }
      return [...lines, ...writeBench.sizeLines('native', all)];
    })(arguments[0])
      .then((lines) => { window.__writeBenchRun = { done: true, lines }; },
        (error) => { window.__writeBenchRun = { done: true, error: String(error && error.stack || error) }; });`,
    runs,
  );
  const run = await waitFor(
    async () => {
      const state = await app.execute('return window.__writeBenchRun');
      return state.done && state;
    },
    { timeout: PAGE_RUN_WAIT_MS, interval: 1_000, what: 'the write benchmark in the page' },
  );
  if (run.error !== undefined) throw new Error(`the page run failed: ${run.error}`);
  for (const line of run.lines) console.log(line);
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await app.quit();
  // The driver keeps the event loop alive.
  process.exit();
}
