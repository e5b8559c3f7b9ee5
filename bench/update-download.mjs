// How long the window takes to answer while the updater downloads a fast
// 1 GiB package over loopback TLS, with a Content-Length and without one,
// against the same window with no download, in the same run. The figure is
// the longest answer time to a trivial script (WebDriver's execute: through
// the app's main loop and the page); the goal is within 100 ms of the idle
// figure. The download host is `openssl s_server -HTTP` on the test build's
// download port, serving files that hold whole answers: the Node stub of the
// end-to-end tests serves 1 GiB at a fraction of the speed (and on the
// driver's own thread), which would never show a fast download.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { machine, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_VERSION, freshHome, launchApp, sleep, waitFor } from '../tests/e2e/harness.mjs';
import { DOWNLOAD_PORT, MANIFEST_PATH } from '../tests/service/download-server.mjs';

const PACKAGE_BYTES = 1 << 30;
const MAKE_KEYS = join(dirname(fileURLToPath(import.meta.url)), '../tests/service/make-update-keys');
const STATUS = '#desktop-update-status';
const PROBE = `return document.querySelector(arguments[0])?.textContent ?? ''`;
const ORIGIN = `https://127.0.0.1:${DOWNLOAD_PORT}`;

const root = mkdtempSync(join(tmpdir(), 'halvane-bench-update-'));
const keys = join(root, 'keys');
const www = join(root, 'www');
execFileSync(MAKE_KEYS, [keys]);
mkdirSync(join(www, 'desktop'), { recursive: true });
mkdirSync(join(www, 'packages'));

// A file that is the whole answer: an HTTP/1.0 head, then the body. Without
// a Content-Length the body ends where the connection does.
function answerFile(path, body, { type = 'application/octet-stream', length = true } = {}) {
  const fd = openSync(join(www, path), 'w');
  const size = typeof body === 'number' ? body : body.length;
  writeSync(fd, `HTTP/1.0 200 OK\r\nContent-Type: ${type}\r\n${length ? `Content-Length: ${size}\r\n` : ''}\r\n`);
  if (typeof body === 'number') {
    const piece = Buffer.alloc(1 << 24, 7);
    piece.write('#!/bin/sh\n');
    for (let at = 0; at < size; at += piece.length) {
      writeSync(fd, piece, 0, Math.min(piece.length, size - at));
      piece.fill(7, 0, 16);
    }
  } else {
    writeSync(fd, body);
  }
  closeSync(fd);
}

// The key id is this build's, so the whole package is fetched; the signature
// is of other bytes (signing 1 GiB would only slow the run), so nothing is
// installed once it is in.
const signed = join(root, 'small');
writeFileSync(signed, '#!/bin/sh\n');
execFileSync('minisign', ['-S', '-s', join(keys, 'minisign.key'), '-m', signed], { stdio: 'ignore' });
const signature = readFileSync(`${signed}.minisig`).toString('base64');
const serveManifest = (version, path) =>
  answerFile(
    MANIFEST_PATH.slice(1),
    Buffer.from(JSON.stringify({ version, platforms: { [`linux-${machine()}-appimage`]: { url: ORIGIN + path, signature } } })),
    { type: 'application/json' },
  );
answerFile('packages/sized.AppImage', PACKAGE_BYTES);
answerFile('packages/unsized.AppImage', PACKAGE_BYTES, { length: false });
serveManifest(APP_VERSION, '/none');

const server = spawn(
  'openssl',
  ['s_server', '-quiet', '-accept', `127.0.0.1:${DOWNLOAD_PORT}`, '-cert', join(keys, 'server.pem'), '-key', join(keys, 'server.key'), '-HTTP'],
  { cwd: www, stdio: 'ignore' },
);

// Answer times of `PROBE`, one after the other, while `busy(status)` holds
// (or for `rounds` answers).
async function sample(app, { busy = () => true, rounds = Infinity, limitMs = 180_000 }) {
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

let app;
try {
  const paths = freshHome();
  const image = join(paths.home, 'Halvane.AppImage');
  writeFileSync(image, 'the image before the update', { mode: 0o755 });
  app = await launchApp({
    paths,
    copy: { kind: 'appimage', folder: 'mount/usr/bin' },
    env: { APPIMAGE: image, APPDIR: join(paths.home, 'mount'), TMPDIR: paths.home },
    args: [`--halvane-test-updater-ca=${join(keys, 'ca.pem')}`, `--halvane-test-updater-key=${readFileSync(join(keys, 'pubkey.b64'), 'utf8')}`],
  });
  const local = { name: 'Home', vault: { syncIntent: 'off' }, initialization: { state: 'pending' } };
  await app.execute(
    `localStorage.setItem('kest:flat-v1:workspaces', arguments[0])`,
    JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: local } }),
  );
  await app.reload();
  await app.click('.workspace-screen__settings');
  await waitFor(async () => (await app.execute(PROBE, STATUS)).includes('up to date'), { timeout: 30_000, what: 'the first check' });

  const results = [];
  for (const [label, path] of [
    ['with a length', '/packages/sized.AppImage'],
    ['without a length', '/packages/unsized.AppImage'],
  ]) {
    serveManifest('9.9.9', path);
    await app.click('#desktop-update-check');
    const started = Date.now();
    const downloading = await sample(app, { busy: (status) => !/did not complete|ready/.test(status) });
    const seconds = (Date.now() - started) / 1000;
    // The same number of answers with nothing under way.
    serveManifest(APP_VERSION, '/none');
    await sleep(1000);
    const idle = await sample(app, { rounds: downloading.length });
    results.push({ label, seconds, downloading, idle });
  }
  // The 99th percentile beside the longest: on a loaded machine a single
  // scheduling delay can make the longest of either run.
  const p99 = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length * 0.99)];
  for (const { label, seconds, downloading, idle } of results) {
    const busyMax = Math.max(...downloading);
    const idleMax = Math.max(...idle);
    console.log(
      `update_download_1GiB ${label}: longest answer ${busyMax.toFixed(0)} ms while downloading and checking (${downloading.length} answers in ${seconds.toFixed(1)} s; p99 ${p99(downloading).toFixed(0)} ms), ` +
        `baseline ${idleMax.toFixed(0)} ms idle (p99 ${p99(idle).toFixed(0)} ms), ratio ${(busyMax / idleMax).toFixed(2)}, difference ${(busyMax - idleMax).toFixed(0)} ms (goal: under 100 ms)`,
    );
  }
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await app?.quit();
  server.kill();
  rmSync(root, { recursive: true, force: true });
}
