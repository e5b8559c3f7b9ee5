// How long the window takes to answer while the updater downloads a fast
// 1 GiB package (over loopback TLS from the download stub, with a
// Content-Length and without one), against the same window with no download,
// in the same run. The figure is the longest answer time to a trivial script
// (WebDriver's execute: through the app's main loop and the page); the goal is
// within 100 ms of the idle figure.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { machine, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_VERSION, freshHome, launchApp, sleep } from '../tests/e2e/harness.mjs';
import { MANIFEST_PATH, startDownloadStub } from '../tests/service/download-server.mjs';

const PACKAGE_BYTES = 1 << 30;
const MAKE_KEYS = join(dirname(fileURLToPath(import.meta.url)), '../tests/service/make-update-keys');
const STATUS = '#desktop-update-status';
const PROBE = `return document.querySelector(arguments[0])?.textContent ?? ''`;

const keys = mkdtempSync(join(tmpdir(), 'halvane-bench-keys-'));
execFileSync(MAKE_KEYS, [keys]);
const stub = await startDownloadStub(keys);

// The key id is this build's, so the whole package is fetched; the signature
// is of other bytes (signing 1 GiB would only slow the run), so nothing is
// installed once it is in.
const signed = join(keys, 'small');
writeFileSync(signed, '#!/bin/sh\n');
execFileSync('minisign', ['-S', '-s', join(keys, 'minisign.key'), '-m', signed], { stdio: 'ignore' });
const signature = readFileSync(`${signed}.minisig`).toString('base64');
const bytes = Buffer.alloc(PACKAGE_BYTES, 7);
bytes.write('#!/bin/sh\n');

const manifest = (version, path) => ({
  json: {
    version,
    platforms: { [`linux-${machine()}-appimage`]: { url: stub.origin + path, signature } },
  },
});

// Answer times of `PROBE`, one after the other, while `busy(status)` holds
// (or for `rounds` answers).
async function sample(app, { busy = () => true, rounds = Infinity, limitMs = 120_000 }) {
  const times = [];
  const start = Date.now();
  while (times.length < rounds && Date.now() - start < limitMs) {
    const before = performance.now();
    const status = await app.execute(PROBE, STATUS);
    times.push(performance.now() - before);
    if (!busy(status)) break;
  }
  return times;
}

const paths = freshHome();
const image = join(paths.home, 'Halvane.AppImage');
writeFileSync(image, 'the image before the update', { mode: 0o755 });
stub.serve(MANIFEST_PATH, manifest(APP_VERSION, '/none'));
const app = await launchApp({
  paths,
  copy: { kind: 'appimage', folder: 'mount/usr/bin' },
  env: { APPIMAGE: image, APPDIR: join(paths.home, 'mount'), TMPDIR: paths.home },
  args: [`--halvane-test-updater-ca=${join(keys, 'ca.pem')}`, `--halvane-test-updater-key=${readFileSync(join(keys, 'pubkey.b64'), 'utf8')}`],
});
try {
  const local = { name: 'Home', vault: { syncIntent: 'off' }, initialization: { state: 'pending' } };
  await app.execute(
    `localStorage.setItem('kest:flat-v1:workspaces', arguments[0])`,
    JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: local } }),
  );
  await app.reload();
  await app.click('.workspace-screen__settings');
  await sleep(2000);

  const results = [];
  for (const [label, chunked] of [
    ['with a length', false],
    ['without a length', true],
  ]) {
    const path = `/packages/${chunked ? 'chunked' : 'sized'}.AppImage`;
    stub.serve(path, { bytes, chunked });
    stub.serve(MANIFEST_PATH, manifest('9.9.9', path));
    await app.click('#desktop-update-check');
    const started = Date.now();
    const downloading = await sample(app, { busy: (status) => !/did not complete|ready/.test(status) });
    const seconds = (Date.now() - started) / 1000;
    // The same number of answers with nothing under way.
    stub.serve(MANIFEST_PATH, manifest(APP_VERSION, '/none'));
    await sleep(1000);
    const idle = await sample(app, { rounds: downloading.length });
    results.push({ label, seconds, downloading, idle });
  }
  for (const { label, seconds, downloading, idle } of results) {
    const busyMax = Math.max(...downloading);
    const idleMax = Math.max(...idle);
    console.log(
      `update_download_1GiB ${label}: longest answer ${busyMax.toFixed(0)} ms while downloading (${downloading.length} answers in ${seconds.toFixed(1)} s), ` +
        `baseline ${idleMax.toFixed(0)} ms idle, ratio ${(busyMax / idleMax).toFixed(2)}, difference ${(busyMax - idleMax).toFixed(0)} ms (goal: under 100 ms)`,
    );
  }
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await app.quit();
  await stub.close();
  rmSync(keys, { recursive: true, force: true });
}
