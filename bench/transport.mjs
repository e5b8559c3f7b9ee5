// Large answers and bodies between the host and the page, in one run, for 1,
// 16 and 64 MiB, each in MB/s against an in-page copy of the same bytes:
// - host to page: the command transport's answer (a custom-scheme answer of
//   known length, read as text as the bridge reads it), the same answer
//   handed to WebKit as a stream of unknown length, and WebKitGTK's script
//   message reply carrying the bytes as a string;
// - page to host: a raw body on the command transport, and the same bytes
//   posted on the script message channel (as text, one character per byte:
//   an ArrayBuffer or a typed array does not cross it).
// The host's side of each is in src/shell/transport_bench.cpp (test builds only).
import { launchApp } from '../tests/e2e/harness.mjs';

const MIB = 1024 * 1024;
const SIZES = [1, 16, 64];
const RUNS = 5;

const app = await launchApp({ args: ['--halvane-test-transport-bench'] });
try {
  await app.setScriptTimeout(300_000);
  for (const mib of SIZES) {
    const result = await app.executeAsync(
      `
      const [size, runs] = arguments;
      const channel = window.webkit.messageHandlers.halvaneTransportBench;
      const fetchBytes = (stream) => fetch('ipc://localhost/__bench_bytes', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'x-bench-size': String(size), 'x-bench-stream': stream ? '1' : '0' }, body: '{}' })
        .then((r) => r.text());
      const buffer = new Uint8Array(size);
      for (let i = 0; i < size; i += 4096) buffer[i] = i & 255;
      const cases = {
        scheme: () => fetchBytes(false),
        schemeStream: () => fetchBytes(true),
        scriptReply: () => channel.postMessage(size),
        schemeBody: () => fetch('ipc://localhost/__bench_echo', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: buffer }).then((r) => r.text()),
        // Buffers do not cross the script message channel (it answers them as
        // undefined): bytes can go only as text, one character per byte.
        scriptBody: () => {
          let text = '';
          for (let at = 0; at < size; at += 32768) text += String.fromCharCode.apply(null, buffer.subarray(at, at + 32768));
          return channel.postMessage(text);
        },
        copy: () => buffer.slice(),
      };
      const check = { scheme: (t) => t.length === size, schemeStream: (t) => t.length === size, scriptReply: (t) => t.length === size,
        schemeBody: (t) => Number(t) === size, scriptBody: (t) => t >= size, copy: (t) => t.length === size };
      const times = Object.fromEntries(Object.keys(cases).map((name) => [name, []]));
      for (let run = -1; run < runs; run++) {
        // Alternating, so no case pays alone for the view's warm-up or a busy moment.
        for (const [name, fn] of Object.entries(cases)) {
          const start = performance.now();
          const answer = await fn();
          const ms = performance.now() - start;
          if (!check[name](answer)) throw new Error(name + ' answered ' + String(answer).slice(0, 40));
          if (run >= 0) times[name].push(ms);
        }
      }
      const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
      return Object.fromEntries(Object.entries(times).map(([name, list]) => [name, median(list)]));`,
      mib * MIB,
      RUNS,
    );
    const mbps = (ms) => mib / (ms / 1000);
    const copy = mbps(result.copy);
    const line = (label, ms) =>
      console.log(
        `transport_${label}_${mib}MiB  ${mbps(ms).toFixed(0)} MB/s  baseline (copy in page) ${copy.toFixed(0)} MB/s  ratio ${(mbps(ms) / copy).toFixed(3)}`,
      );
    line('host_to_page_scheme_answer', result.scheme);
    line('host_to_page_scheme_stream', result.schemeStream);
    line('host_to_page_script_reply', result.scriptReply);
    line('page_to_host_scheme_body', result.schemeBody);
    line('page_to_host_script_message', result.scriptBody);
  }
} catch (error) {
  console.error(`transport bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
