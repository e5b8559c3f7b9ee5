// Large answers and bodies between the host and the page, in one run, for 1,
// 16 and 64 MiB, each in MB/s against an in-page copy of the same bytes:
// - host to page: the byte channel's answer (a ticket on the command scheme,
//   redeemed through the web-process extension), the command scheme's own
//   answer (length known, read as text as the bridge read it), the same
//   answer handed to WebKit as a stream of unknown length, and WebKitGTK's
//   script message reply carrying the bytes as a string;
// - page to host: a raw body through the byte channel (put, then named on
//   the command), a raw body on the command scheme, and the same bytes posted
//   on the script message channel (as text, one character per byte: an
//   ArrayBuffer or a typed array does not cross it).
// Then the channel's threshold: small answers and bodies on the scheme alone
// against the channel, in microseconds a call.
// Each page-script call is one round (every case once), so no call comes
// near the driver's script time-out however slow the machine.
// The host's side is in src/shell/ipc_scheme.cpp and transport_bench.cpp
// (test builds only).
import { launchApp } from '../tests/e2e/harness.mjs';

const MIB = 1024 * 1024;
const SIZES = [1, 16, 64];
const RUNS = 5;
const SMALL_SIZES = [1024, 16 * 1024, 64 * 1024, 128 * 1024, 256 * 1024, 512 * 1024, 1024 * 1024];
const SMALL_CALLS = 40;
const SMALL_RUNS = 5;

const DEFINE = `
  const channel = window.__HALVANE_BYTES__;
  if (channel === undefined) throw new Error('the byte channel is missing');
  const script = window.webkit.messageHandlers.halvaneTransportBench;
  const bytesAnswer = (size, extra) => fetch('ipc://localhost/__bench_bytes', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'x-bench-size': String(size), ...extra }, body: '{}' });
  const echo = (body, extra = {}) => fetch('ipc://localhost/__bench_echo', {
    method: 'POST', headers: { 'Content-Type': 'application/octet-stream', ...extra }, body }).then((r) => r.text());
  const buffers = new Map();
  const bufferOf = (size) => {
    if (!buffers.has(size)) {
      const buffer = new Uint8Array(size);
      for (let i = 0; i < size; i += 4096) buffer[i] = i & 255;
      buffers.clear();
      buffers.set(size, buffer);
    }
    return buffers.get(size);
  };
  const cases = {
    channel: async (size) => {
      const r = await bytesAnswer(size, { 'x-halvane-bytes': '1' });
      return (await channel.take(await r.text())).byteLength;
    },
    scheme: async (size) => (await (await bytesAnswer(size, {})).text()).length,
    schemeStream: async (size) => (await (await bytesAnswer(size, { 'x-bench-stream': '1' })).text()).length,
    scriptReply: async (size) => (await script.postMessage(size)).length,
    channelBody: async (size) => Number(await echo(null, { 'x-halvane-body': await channel.put(bufferOf(size)) })),
    schemeBody: async (size) => Number(await echo(bufferOf(size))),
    // Buffers do not cross the script message channel (it answers them as
    // undefined): bytes can go only as text, one character per byte.
    scriptBody: async (size) => {
      const buffer = bufferOf(size);
      let text = '';
      for (let at = 0; at < size; at += 32768) text += String.fromCharCode.apply(null, buffer.subarray(at, at + 32768));
      return Math.min(size, await script.postMessage(text));
    },
    copy: async (size) => bufferOf(size).slice().length,
  };
  window.__transportBench = {
    // Every case once, alternating, so no case pays alone for a busy moment.
    async round(size) {
      const times = {};
      for (const [name, fn] of Object.entries(cases)) {
        bufferOf(size);
        const start = performance.now();
        const got = await fn(size);
        times[name] = performance.now() - start;
        if (got !== size) throw new Error(name + ' moved ' + got + ' of ' + size + ' bytes');
      }
      return times;
    },
    // Small calls, whole loops timed (the page clock is coarse).
    async small(size, calls) {
      const loop = async (fn) => { const start = performance.now(); for (let i = 0; i < calls; i++) await fn(size); return (performance.now() - start) / calls; };
      return { schemeAnswer: await loop(cases.scheme), channelAnswer: await loop(cases.channel),
               schemeBody: await loop(cases.schemeBody), channelBody: await loop(cases.channelBody) };
    },
  };`;

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

const app = await launchApp({ args: ['--halvane-test-transport-bench'] });
try {
  await app.setScriptTimeout(120_000);
  await app.execute(DEFINE);
  for (const mib of SIZES) {
    const rounds = [];
    for (let run = -1; run < RUNS; run++) {
      const times = await app.executeAsync('return await window.__transportBench.round(arguments[0]);', mib * MIB);
      if (run >= 0) rounds.push(times);
    }
    const ms = (name) => median(rounds.map((round) => round[name]));
    const mbps = (value) => mib / (value / 1000);
    const copy = mbps(ms('copy'));
    const line = (label, name) =>
      console.log(
        `transport_${label}_${mib}MiB  ${mbps(ms(name)).toFixed(0)} MB/s  baseline (copy in page) ${copy.toFixed(0)} MB/s  ratio ${(mbps(ms(name)) / copy).toFixed(3)}`,
      );
    line('host_to_page_channel_answer', 'channel');
    line('host_to_page_scheme_answer', 'scheme');
    line('host_to_page_scheme_stream', 'schemeStream');
    line('host_to_page_script_reply', 'scriptReply');
    line('page_to_host_channel_body', 'channelBody');
    line('page_to_host_scheme_body', 'schemeBody');
    line('page_to_host_script_message', 'scriptBody');
  }
  for (const size of SMALL_SIZES) {
    const rounds = [];
    for (let run = -1; run < SMALL_RUNS; run++) {
      const times = await app.executeAsync('return await window.__transportBench.small(arguments[0], arguments[1]);', size, SMALL_CALLS);
      if (run >= 0) rounds.push(times);
    }
    const us = (name) => median(rounds.map((round) => round[name])) * 1000;
    const kib = `${size / 1024}KiB`;
    for (const [label, channel, scheme] of [
      ['answer', 'channelAnswer', 'schemeAnswer'],
      ['body', 'channelBody', 'schemeBody'],
    ]) {
      console.log(
        `transport_threshold_${label}_${kib}  channel ${us(channel).toFixed(0)} us  baseline (command scheme alone) ${us(scheme).toFixed(0)} us  ratio ${(us(channel) / us(scheme)).toFixed(2)}  (${SMALL_CALLS} calls, median of ${SMALL_RUNS})`,
      );
    }
  }
} catch (error) {
  console.error(`transport bench failed: ${error.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await app.quit();
  process.exit();
}
