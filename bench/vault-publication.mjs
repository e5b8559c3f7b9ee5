// Publication of a local workspace, driven directly in Node against the
// service stub on a free port and the in-memory database: connectWorkspace of
// 10,000 local actions, begin to activation, against posting the same request
// bare and fetching the new vault's snapshot bare; and activatePublication
// with 1,000 edits of distinct rows queued while publishing, against
// installSnapshot of the same snapshot into a bound copy with no queue. Each
// line prints both medians and their ratio.
import { loadBenchModule } from './bundle.mjs';
import { startService } from '../tests/service/server.mjs';

const ROWS = 10_000;
const QUEUED = 1_000;
const SAMPLES = 5;

const bench = await loadBenchModule('publication-bench');
const service = await startService({ port: 0 });
try {
  const { id: accountId } = service.addAccount({ email: 'bench@example.test' });
  const { token } = service.issueAccessToken(accountId, { lifeMs: 3_600_000 });
  const account = { origin: service.origin, token, accountId };
  console.log(bench.figureLine(await bench.benchPublication(account, ROWS, 'publication of 10,000 rows', SAMPLES)));
  console.log(bench.figureLine(await bench.benchActivation(account, ROWS, QUEUED, 'activation with 1,000 queued entries', SAMPLES)));
} finally {
  await service.close();
}
