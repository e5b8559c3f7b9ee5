// The download and the publication in the real app, on the host's workspace
// database, against the service stub on the test build's origin: a pass of
// the runner downloading 50,000 rows in pages of 1,000, and connectWorkspace
// publishing a local workspace of 10,000 actions, each against the same
// requests made bare and a desktop_workspace_commit of the same rows made bare
// in the same page (web/testing/bench/sync-app-bench.ts).
import { launchApp, SERVICE_PORT } from '../tests/e2e/harness.mjs';
import { startService } from '../tests/service/server.mjs';
import { actionRow, median } from './figures.mjs';

const DOWNLOAD_ROWS = 50_000;
const PAGE_SIZE = 1_000;
const PUBLISHED_ROWS = 10_000;
const ROUNDS = 3;
/** Unrecorded rounds first, so the figures are of warmed code. */
const WARM_UP_ROUNDS = 1;

const line = (label, name, rounds) => {
  const flow = median(rounds.map((round) => round.flow));
  const floor = median(rounds.map((round) => round.floor));
  return `${label}  ${name} ${flow.toFixed(1)} ms  baseline (the same requests and a bare desktop_workspace_commit of the same rows) ${floor.toFixed(1)} ms  ratio ${(flow / floor).toFixed(2)}  (${rounds.length} rounds, medians)`;
};

const service = await startService({ port: SERVICE_PORT });
const app = await launchApp();
const call = (source, ...args) => app.executeAsync(`const bench = await window.__HALVANE_TEST__.syncAppBench(); ${source}`, ...args);
try {
  await app.setScriptTimeout(300_000);
  const account = service.addAccount({ email: 'bench@example.test' });
  const { token } = service.issueAccessToken(account.id, { lifeMs: 3_600_000 });
  const vault = service.addVault({ ownerId: account.id, name: 'Bench download' });
  service.seedVaultRows(vault.id, 'actions', Array.from({ length: DOWNLOAD_ROWS }, (_, n) => actionRow(n)));
  service.setVaultPageSize(vault.id, PAGE_SIZE);
  const appVault = { token, accountId: account.id, vaultId: vault.id, incarnation: vault.incarnation };

  const downloads = [];
  for (let round = -WARM_UP_ROUNDS; round < ROUNDS; round++) {
    const measured = await call('return await bench.downloadRound(arguments[0], arguments[1]);', appVault, round + WARM_UP_ROUNDS);
    if (round >= 0) downloads.push(measured);
  }
  console.log(line(`app_download_${DOWNLOAD_ROWS}rows_pages_of_${PAGE_SIZE}`, 'runner pass', downloads));

  const publications = [];
  for (let round = -WARM_UP_ROUNDS; round < ROUNDS; round++) {
    const measured = await call('return await bench.publicationRound(arguments[0], arguments[1], arguments[2]);', { token, accountId: account.id }, PUBLISHED_ROWS, round + WARM_UP_ROUNDS);
    if (round >= 0) publications.push(measured);
  }
  console.log(line(`app_publication_${PUBLISHED_ROWS}rows`, 'connectWorkspace', publications));
} catch (error) {
  console.error(`sync app bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  await service.close();
  process.exit();
}
