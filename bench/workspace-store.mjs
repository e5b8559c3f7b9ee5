// change() of the flat-v1 store on the real native workspace database against
// bare workspaceCommit calls through the bridge, in the same run and the same
// page: both commit one record per call, the store adding its read and its
// meta record. Rounds of each alternate so a drift of the machine hits both.
import { launchApp, waitFor } from '../tests/e2e/harness.mjs';

const ROUNDS = 5;
const COMMITS_PER_ROUND = 40;

const app = await launchApp();
try {
  await waitFor(() => app.execute('return Boolean(window.__HALVANE_TEST__)'), { what: 'the test hooks' });
  // Whole loops are timed: the page clock is coarse.
  const loops = await app.executeAsync(
    `
    const [rounds, perRound] = arguments;
    const { desktopBridge, createDesktopWorkspaceBackend, FlatWorkspaceStore, putWrite } = window.__HALVANE_TEST__;
    const bridge = await desktopBridge();
    const store = new FlatWorkspaceStore(await createDesktopWorkspaceBackend('bench-store'));
    await store.initialize();
    const bareId = 'flat_v1_bench-bare';
    let counter = (await bridge.sqlite.workspaceRead(bareId, [])).counter;
    let n = 0;
    const write = () => { const i = n++; return putWrite('records', 'task/' + (i % 1000), { id: 'task-' + i, title: 'Task ' + i, done: i % 2 === 0 }); };
    const bare = async () => { counter = (await bridge.sqlite.workspaceCommit(bareId, { expectedCounter: counter, writes: [write()] })).counter; };
    const change = () => store.change([], () => [write()]);
    await bare();
    await change();
    let bareMs = 0;
    let changeMs = 0;
    for (let round = 0; round < rounds; round++) {
      let start = performance.now();
      for (let i = 0; i < perRound; i++) await bare();
      bareMs += performance.now() - start;
      start = performance.now();
      for (let i = 0; i < perRound; i++) await change();
      changeMs += performance.now() - start;
    }
    return { bareMs, changeMs };`,
    ROUNDS,
    COMMITS_PER_ROUND,
  );
  const commits = ROUNDS * COMMITS_PER_ROUND;
  const perSecond = (ms) => commits / (ms / 1000);
  console.log(
    `workspace_store_change  ${perSecond(loops.changeMs).toFixed(0)} commits/s  baseline (bare workspaceCommit) ${perSecond(loops.bareMs).toFixed(0)} commits/s  ratio ${(perSecond(loops.changeMs) / perSecond(loops.bareMs)).toFixed(2)}  (${commits} commits each)`,
  );
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
