// write() of the flat-v1 store in a bound workspace of 10,000 records with
// queues of 0, 100 and 1,000 entries, against one change() putting the same
// row, in the same run: on the in-memory database here in Node, then on the
// host's database in the page of the test build. Both run the interface's own
// web/testing/bench/write-bench.ts.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'vite';
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const RECORDS = 10_000;
const OUTBOXES = [0, 100, 1_000];
const SAMPLES = 60;
const PAGE_RUN_WAIT_MS = 20 * 60_000;
const options = { records: RECORDS, outboxes: OUTBOXES, samples: SAMPLES };

// Node runs no TypeScript: the module and what it imports, bundled into one file.
async function loadBenchModule() {
  const dir = mkdtempSync(join(tmpdir(), 'halvane-write-bench-'));
  try {
    await build({
      configFile: fileURLToPath(new URL('../web/vite.config.ts', import.meta.url)),
      logLevel: 'warn',
      publicDir: false,
      build: {
        outDir: dir,
        emptyOutDir: true,
        minify: false,
        lib: {
          entry: fileURLToPath(new URL('../web/testing/bench/write-bench.ts', import.meta.url)),
          formats: ['es'],
          fileName: () => 'write-bench.mjs',
        },
        rolldownOptions: { output: { codeSplitting: false } },
      },
    });
    return await import(pathToFileURL(join(dir, 'write-bench.mjs')).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const bench = await loadBenchModule();
const memory = await bench.benchWrites(bench.memoryBackend('bench-write'), options);
for (const line of bench.benchLines('memory', memory)) console.log(line);

const app = await launchApp();
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  // The run outlasts the driver's script time-out: it goes on in the page
  // and is polled for.
  await app.execute(
    `
    const { createDesktopWorkspaceBackend, writeBench } = window.__HALVANE_TEST__;
    window.__writeBenchRun = { done: false };
    createDesktopWorkspaceBackend('bench-write')
      .then((backend) => writeBench.benchWrites(backend, arguments[0]))
      .then((cases) => { window.__writeBenchRun = { done: true, lines: writeBench.benchLines('native', cases) }; },
        (error) => { window.__writeBenchRun = { done: true, error: String(error && error.stack || error) }; });`,
    options,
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
