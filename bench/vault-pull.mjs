// The sync runner's pull, passes driven directly in Node against the service
// stub on a free port and the in-memory database: deltas of 1,000 and 10,000
// events on distinct rows against the same catchup answers fetched bare plus
// one change() of the same records, and a 50,000-row download against
// fetching its pages bare. Each line prints both medians and their ratio.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'vite';
import { startService } from '../tests/service/server.mjs';

const DELTAS = [1_000, 10_000];
const DOWNLOAD_ROWS = 50_000;
const PAGE_SIZE = 1_000;

async function loadBenchModule() {
  const dir = mkdtempSync(join(tmpdir(), 'halvane-pull-bench-'));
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
          entry: fileURLToPath(new URL('../web/testing/bench/pull-bench.ts', import.meta.url)),
          formats: ['es'],
          fileName: () => 'pull-bench.mjs',
        },
        rolldownOptions: { output: { codeSplitting: false } },
      },
    });
    return await import(pathToFileURL(join(dir, 'pull-bench.mjs')).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const row = (n) => ({
  id: `action-${String(n).padStart(5, '0')}`,
  title: `Action ${n}`,
  done: n % 3 === 0,
  notes: `Notes of action ${n}`,
  sort_order: n,
});

const bench = await loadBenchModule();
const service = await startService({ port: 0 });
try {
  const account = service.addAccount({ email: 'bench@example.test' });
  const { token } = service.issueAccessToken(account.id, { lifeMs: 3_600_000 });
  const vaultOf = (rows) => {
    const vault = service.addVault({ ownerId: account.id, name: `Bench ${rows}` });
    service.seedVaultRows(
      vault.id,
      'actions',
      Array.from({ length: rows }, (_, n) => row(n)),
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
