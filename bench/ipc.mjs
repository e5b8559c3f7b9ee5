// Command round trips through the real web view: a small native command
// against the bare transport (a name the test build's transport answers at
// once), and a 16 MiB raw body against copying the same buffer in the page.
import { launchApp } from '../tests/e2e/harness.mjs';

const ROUNDS = 400;
const BODY_BYTES = 16 * 1024 * 1024;

const app = await launchApp();
try {
  // Whole loops are timed: the page clock is coarse.
  const loops = await app.executeAsync(
    `
    const [rounds] = arguments;
    const call = (name, body, type) => fetch('ipc://localhost/' + encodeURIComponent(name),
      { method: 'POST', headers: { 'Content-Type': type }, body }).then((r) => r.text());
    const time = async (fn) => { await fn(); const start = performance.now(); for (let i = 0; i < rounds; i++) await fn(); return performance.now() - start; };
    // Warm both paths first, then alternate, so neither pays the view's warm-up.
    await time(() => call('__bench_echo', '{}', 'application/json'));
    let bare = 0, command = 0;
    for (let round = 0; round < 4; round++) {
      bare += await time(() => call('__bench_echo', '{}', 'application/json'));
      command += await time(() => call('desktop_sqlite_all', '{"userId":"bench"}', 'application/json'));
    }
    return { bare: bare / 4, command: command / 4 };`,
    ROUNDS,
  );
  const perCall = (ms) => (ms * 1000) / ROUNDS;
  console.log(
    `ipc_round_trip  command ${perCall(loops.command).toFixed(1)} us  baseline ${perCall(loops.bare).toFixed(1)} us  ratio ${(loops.command / loops.bare).toFixed(2)}  (${ROUNDS} calls)`,
  );

  const body = await app.executeAsync(
    `
    const [size] = arguments;
    const buffer = new Uint8Array(size);
    for (let i = 0; i < size; i += 4096) buffer[i] = i & 255;
    const runs = 5;
    let send = 0, copy = 0;
    for (let i = 0; i < runs; i++) {
      let start = performance.now();
      await fetch('ipc://localhost/__bench_echo', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: buffer }).then((r) => r.text());
      send += performance.now() - start;
      start = performance.now();
      const copied = buffer.slice();
      copy += performance.now() - start;
      if (copied.length !== size) throw new Error('copy');
    }
    return { send: send / runs, copy: copy / runs };`,
    BODY_BYTES,
  );
  const mbps = (ms) => BODY_BYTES / (1024 * 1024) / (ms / 1000);
  console.log(
    `ipc_raw_body_16MiB  ${mbps(body.send).toFixed(0)} MB/s  baseline (copy in page) ${mbps(body.copy).toFixed(0)} MB/s  ratio ${(mbps(body.send) / mbps(body.copy)).toFixed(3)}`,
  );
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
