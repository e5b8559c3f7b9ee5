// A local export (build and save as a recovery copy) of 10,000 and 100,000
// rows against JSON.stringify of the same rows and saveRecoveryCopy of that
// text, in the same page and run (web/testing/bench/export-bench.ts).
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp } from '../tests/e2e/harness.mjs';

const SIZES = [10_000, 100_000];
const RUNS = 5;
/** Unrecorded rounds first, so the figures are of warmed code. */
const WARM_UP_ROUNDS = 1;
const SCRIPT_TIMEOUT_MS = 300_000;

const app = await launchApp();
const recoveryDir = join(app.paths.data, 'com.halvane.desktop', 'recovery-exports');
const call = (source, ...args) => app.executeAsync(`const bench = await window.__HALVANE_TEST__.exportBench(); ${source}`, ...args);
// Every round writes two copies of up to tens of MiB: gone before the next.
const removeCopies = () => {
  for (const name of readdirSync(recoveryDir)) rmSync(join(recoveryDir, name));
};
try {
  await app.setScriptTimeout(SCRIPT_TIMEOUT_MS);
  for (const size of SIZES) {
    await call('bench.prepareExportBench(arguments[0]);', size);
    const rounds = [];
    for (let round = -WARM_UP_ROUNDS; round < RUNS; round++) {
      const result = await call('return await bench.exportBenchRound();');
      removeCopies();
      if (round >= 0) rounds.push(result);
    }
    for (const line of await call('return bench.exportBenchLines(...arguments);', size, rounds)) console.log(line);
  }
} catch (error) {
  console.error(`export bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
