// The sync runner's pull, passes driven directly in Node against the service
// stub on a free port and the in-memory database: deltas of 1,000 and 10,000
// events on distinct rows against the same catchup answers fetched bare plus
// one change() of the same records, and a 50,000-row download against
// fetching its pages bare. Each line prints both medians and their ratio.
import { loadBenchModule } from './bundle.mjs';
import { startService } from '../tests/service/server.mjs';
import { actionRow } from './figures.mjs';

const DELTAS = [1_000, 10_000];
const DOWNLOAD_ROWS = 50_000;
const PAGE_SIZE = 1_000;


const bench = await loadBenchModule('pull-bench');
const service = await startService({ port: 0 });
try {
  const account = service.addAccount({ email: 'bench@example.test' });
  const { token } = service.issueAccessToken(account.id, { lifeMs: 3_600_000 });
  const vaultOf = (rows) => {
    const vault = service.addVault({ ownerId: account.id, name: `Bench ${rows}` });
    service.seedVaultRows(
      vault.id,
      'actions',
      Array.from({ length: rows }, (_, n) => actionRow(n)),
    );
    service.setVaultPageSize(vault.id, PAGE_SIZE);
    return { origin: service.origin, token, accountId: account.id, vaultId: vault.id, incarnation: vault.incarnation };
  };
  for (const events of DELTAS) {
    console.log(bench.figureLine(await bench.benchDeltaPull(vaultOf(events), `pull of ${events} events`, events >= 10_000 ? 5 : 15)));
  }
  console.log(bench.figureLine(await bench.benchDownload(vaultOf(DOWNLOAD_ROWS), `download of ${DOWNLOAD_ROWS} rows in pages of ${PAGE_SIZE}`, 3)));
} finally {
  await service.close();
}
