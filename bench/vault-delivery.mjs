// The sync runner's delivery, passes driven directly in Node against the
// service stub on a free port and the in-memory database: queues of 100 and
// 1,000 edits of distinct rows drained, against the same requests posted
// bare to a twin vault, against the stub's own handling time of them, and
// against the floor: those posts and as many bare commits as the drain made.
// Each line prints the figures of the median round and their ratios.
import { loadBenchModule } from './bundle.mjs';
import { startService } from '../tests/service/server.mjs';

// [queued entries, measured rounds, warm-up rounds]: the 100 round warms the
// code for the 1,000 one, which takes minutes a round.
const QUEUES = [
  [100, 5, 1],
  [1_000, 1, 0],
];

const rows = (count) =>
  Array.from({ length: count }, (_, n) => ({ id: `action-${String(n).padStart(5, '0')}`, title: `Action ${n}`, sort_order: n }));

const bench = await loadBenchModule('delivery-bench');
const service = await startService({ port: 0 });
try {
  const account = service.addAccount({ email: 'bench@example.test' });
  const { token } = service.issueAccessToken(account.id, { lifeMs: 3_600_000 });
  const vaultOf = (count, incarnation) => {
    const vault = service.addVault({ ownerId: account.id, name: `Bench ${count}`, ...(incarnation ? { incarnation } : {}) });
    const seq = service.seedVaultRows(vault.id, 'actions', rows(count));
    return {
      origin: service.origin,
      token,
      accountId: account.id,
      vaultId: vault.id,
      incarnation: vault.incarnation,
      seq,
      handlingMs: () => service.vaultRunStats(vault.id).handlingMs,
    };
  };
  for (const [count, samples, warm] of QUEUES) {
    const figures = [];
    for (let round = -warm; round < samples; round++) {
      const vault = vaultOf(count);
      const drained = await bench.drainQueue(vault, count);
      // A twin with the same rows and incarnation applies the same requests anew.
      const bare = await bench.postBare(vaultOf(count, vault.incarnation), drained.requests);
      const floor = bare + (await bench.commitsBare(drained.commits, drained.meta, drained.requests));
      if (round >= 0)
        figures.push({ label: `delivery of ${count} queued entries`, entries: count, drain: drained.ms, bare, handling: drained.handling, floor });
    }
    figures.sort((a, b) => a.drain - b.drain);
    console.log(bench.deliveryLine(figures[Math.floor(figures.length / 2)]));
  }
} finally {
  await service.close();
}
