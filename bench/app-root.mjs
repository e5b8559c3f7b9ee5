// The app root over local workspaces of 10,000 and 100,000 actions, in the real app:
// - the load to the workspace screen showing them (the boot trace's `ms` of
//   `workspace:actionsShown`) against the same load of an empty workspace;
// - a title edit in the screen to the frame that paints its row, against
//   engine.mutate of the same edit alone on a bare engine over the same
//   workspace (web/testing/bench/app-root-bench.ts).
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';
import { median } from './figures.mjs';

const SIZES = [10_000, 100_000];
const LOADS = 7;
const EDITS = 15;
const EMPTY = 'bench-root-empty';
const bigOf = (actions) => `bench-root-${actions}`;

const app = await launchApp();
const call = (source, ...args) => app.executeAsync(`const bench = await window.__HALVANE_TEST__.appRootBench(); ${source}`, ...args);
const ms = (value) => `${value.toFixed(1)} ms`;

async function loadOf(active) {
  await call('bench.activate(arguments[0], arguments[1]);', active, [...SIZES.map(bigOf), EMPTY]);
  await app.reload();
  const shown = await waitFor(() => call('return bench.shownAt();'), { timeout: 120_000, interval: 100, what: `the screen of ${active}` });
  return shown;
}

try {
  await app.setScriptTimeout(300_000);
  for (const actions of SIZES) await call('await bench.seedLocalActions(arguments[0], arguments[1]);', bigOf(actions), actions);
  await call('await bench.seedLocalActions(arguments[0], 0);', EMPTY);
  for (const actions of SIZES) {
    const big = bigOf(actions);
    // One unrecorded load of each first, so the figures are of warmed code and caches.
    await loadOf(EMPTY);
    await loadOf(big);
    const emptyLoads = [];
    const bigLoads = [];
    for (let run = 0; run < LOADS; run++) {
      emptyLoads.push((await loadOf(EMPTY)).ms);
      const shown = await loadOf(big);
      if (shown.count !== actions) throw new Error(`the screen showed ${shown.count} actions, not ${actions}`);
      bigLoads.push(shown.ms);
    }
    console.log(
      `app_root_load_${actions}actions  load to the screen showing them ${ms(median(bigLoads))}  baseline (an empty workspace) ${ms(median(emptyLoads))}  ratio ${(median(bigLoads) / median(emptyLoads)).toFixed(2)}  (${LOADS} loads each, medians)`,
    );

    // The big workspace is open now.
    const step = Math.floor((actions - 1000) / EDITS);
    const edits = Array.from({ length: EDITS }, (_, i) => ({ n: 500 + i * step, title: `Renamed ${i}` }));
    const painted = [];
    for (const { n, title } of edits) painted.push(await call('return await bench.editInScreen(arguments[0], arguments[1]);', n, title));
    // Back to the empty workspace, so the screen's engine is not the one measured.
    await loadOf(EMPTY);
    // The load's steps alone: what the screen adds to the empty load cannot be less than these.
    const steps = await call('return await bench.loadSteps(arguments[0], arguments[1]);', big, LOADS);
    const start = median(steps.map((step) => step.start));
    const parse = median(steps.map((step) => step.parse));
    const read = median(steps.map((step) => step.read));
    const fill = median(steps.map((step) => step.fill));
    const sort = median(steps.map((step) => step.sort));
    const floor = median(emptyLoads) + start + sort;
    console.log(
      `app_root_load_${actions}actions_steps  engine.start alone ${ms(start)} (readHydration alone ${ms(read)}, its rows into fresh tables ${ms(fill)}; JSON.parse of its answer ${ms(parse)})  the list's sort alone ${ms(sort)}  floor (empty load + both) ${ms(floor)}  ratio ${(floor / median(emptyLoads)).toFixed(2)}  (empty load + JSON.parse alone: ratio ${((median(emptyLoads) + parse) / median(emptyLoads)).toFixed(2)})  screen over the floor ${ms(median(bigLoads) - floor)}  (${LOADS} runs, medians)`,
    );
    const alone = await call(
      'return await bench.mutateAlone(arguments[0], arguments[1]);',
      big,
      edits.map(({ n, title }) => ({ n, title: `${title} again` })),
    );
    console.log(
      `app_root_title_edit_among_${actions}  edit to its painted row ${ms(median(painted))}  baseline (engine.mutate alone) ${ms(median(alone))}  ratio ${(median(painted) / median(alone)).toFixed(2)}  (${EDITS} edits each, medians)`,
    );
  }
} catch (error) {
  console.error(`app root bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
