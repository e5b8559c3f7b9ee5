// The byte channel beside the command scheme, in the real app: large answers
// and raw bodies arrive byte for byte through it; it exists only in the app's
// own main frame, a ticket is redeemed once and a forged one gets nothing;
// and a program without its extension works through the scheme alone and
// says so in its boot trace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, inPage, launchApp, SERVICE_ORIGIN, waitFor } from './harness.mjs';
import { useServiceStub } from './service-fixture.mjs';

const MIB = 1024 * 1024;
const SIZES = [1, 64];

useServiceStub({ emptyRecord: false });

// In page script: SHA-256 in hex, a raw body of every byte value (shifted by
// the block number, so no two blocks are alike), and a command call.
const PAGE_HELPERS = `
  const sha256 = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const body = (size) => { const bytes = new Uint8Array(size); for (let i = 0; i < size; i++) bytes[i] = (i + (i >> 8)) & 255; return bytes; };
  const call = (name, args, headers = {}) => fetch('ipc://localhost/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(args) });
  const failure = (promise) => promise.then((value) => 'answered ' + String(value).slice(0, 40), (error) => 'refused: ' + String(error));`;
const nodeSha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const nodeBody = (size) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i + (i >> 8)) & 255;
  return bytes;
};
const recoveryCopies = (paths) => {
  const folder = join(paths.data, 'com.halvane.desktop', 'recovery-exports');
  return existsSync(folder) ? readdirSync(folder) : [];
};
const channelStep = (trace) => trace.current.find((record) => record.step === 'bytes:channel');

test('answers and raw bodies cross the byte channel byte for byte', async () => {
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await app.setScriptTimeout(300_000);
    assert.deepEqual(channelStep(await app.execute('return window.__kestBoot()'))?.detail, { ready: true });
    for (const mib of SIZES) {
      // One stored value of non-ASCII text and every character below 0x80, read back as a ticket.
      const answer = await app.executeAsync(
        `${PAGE_HELPERS}
        const [size, userId] = arguments;
        const channel = window.__HALVANE_BYTES__;
        let piece = 'Grüße, 漢字 and 🙂 ';
        for (let c = 0; c < 0x80; c++) piece += String.fromCharCode(c);
        const value = { n: 1, text: piece.repeat(Math.ceil(size / piece.length / 1.2)).slice(0, Math.floor(size / 1.2)) };
        const committed = await (await call('desktop_workspace_commit', { userId, expectedCounter: 0, writes: [{ bucket: 'records', key: 'big', value }] })).json();
        const expected = new TextEncoder().encode(JSON.stringify({ buckets: { records: [{ key: 'big', value }] }, counter: committed.counter }));
        const read = () => call('desktop_workspace_read', { userId, buckets: ['records'], keys: null }, { 'x-halvane-bytes': '1' });
        const asBytes = await read();
        const bytes = new Uint8Array(await channel.take(await asBytes.text()));
        const asValue = await read();
        const taken = await channel.takeJson(await asValue.text());
        return {
          types: [asBytes.headers.get('Content-Type'), asValue.headers.get('Content-Type')],
          bytes: bytes.length, received: await sha256(bytes), expected: await sha256(expected),
          value: await sha256(new TextEncoder().encode(JSON.stringify(taken))),
        };`,
        mib * MIB,
        `flat_v1_channel_${mib}`,
      );
      assert.deepEqual(answer.types, ['application/x-halvane-ticket', 'application/x-halvane-ticket'], 'both answers were tickets');
      assert.ok(answer.bytes >= mib * MIB * 0.9, `${answer.bytes} bytes answered`);
      assert.equal(answer.received, answer.expected, `the ${mib} MiB answer as bytes`);
      assert.equal(answer.value, answer.expected, `the ${mib} MiB answer as a value`);

      // The bridge's own raw command: past the threshold its body takes the channel.
      const sent = await app.executeAsync(
        `${PAGE_HELPERS}
        const [size, filename] = arguments;
        const bytes = body(size);
        const bridge = await window.__HALVANE_TEST__.desktopBridge();
        return { path: await bridge.export.saveRecoveryCopy(filename, bytes), sha256: await sha256(bytes) };`,
        mib * MIB,
        `channel-${mib}.json`,
      );
      const stored = readFileSync(sent.path);
      assert.equal(stored.length, mib * MIB);
      assert.equal(nodeSha256(stored), sent.sha256, `the ${mib} MiB body on disk`);
      assert.equal(sent.sha256, nodeSha256(nodeBody(mib * MIB)), 'the body the page made');
    }
  } finally {
    await app.quit();
  }
});

test('a ticket is redeemed once, a forged one gets nothing, and a frame has no channel', async () => {
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    const seen = await app.executeAsync(`${PAGE_HELPERS}
      const channel = window.__HALVANE_BYTES__;
      const userId = 'flat_v1_channel_once';
      // Above the threshold, so the host answers a ticket.
      await call('desktop_workspace_commit', { userId, expectedCounter: 0, writes: [{ bucket: 'records', key: 'k', value: 'x'.repeat(300000) }] });
      const ticket = await (await call('desktop_workspace_read', { userId, buckets: ['records'], keys: null }, { 'x-halvane-bytes': '1' })).text();
      const first = (await channel.take(ticket)).byteLength;
      const bodyTicket = await channel.put(body(100000));
      const raw = (ticket) => fetch('ipc://localhost/export_recovery_copy', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream', 'x-filename': 'once.json', 'x-halvane-body': ticket }, body: null })
        .then(async (r) => r.status + ' ' + (await r.text()));
      const firstBody = await raw(bodyTicket);
      const frames = {};
      for (const [name, make] of Object.entries({ blank: (f) => {}, srcdoc: (f) => { f.srcdoc = '<p>frame</p>'; } })) {
        const frame = document.createElement('iframe');
        make(frame);
        document.body.append(frame);
        await new Promise((resolve) => { frame.onload = resolve; setTimeout(resolve, 2000); });
        frames[name] = typeof frame.contentWindow.__HALVANE_BYTES__;
        frame.remove();
      }
      // A page script that replaces the ArrayBuffer constructor changes nothing of the channel's.
      const OwnArrayBuffer = window.ArrayBuffer;
      let swapped;
      window.ArrayBuffer = function () { return { byteLength: -1 }; };
      try {
        const next = await (await call('desktop_workspace_read', { userId, buckets: ['records'], keys: null }, { 'x-halvane-bytes': '1' })).text();
        swapped = await channel.take(next).then((bytes) => (bytes instanceof OwnArrayBuffer ? bytes.byteLength : 'not an ArrayBuffer'), (error) => 'refused: ' + error);
      } finally {
        window.ArrayBuffer = OwnArrayBuffer;
      }
      return {
        swapped,
        first, firstBody,
        again: await failure(channel.take(ticket)),
        forged: await failure(channel.take('0'.repeat(32))),
        forgedJson: await failure(channel.takeJson('not a ticket')),
        bodyAgain: await raw(bodyTicket),
        bodyForged: await raw('0'.repeat(32)),
        frames,
        replaced: (() => { try { window.__HALVANE_BYTES__ = null; } catch {} return window.__HALVANE_BYTES__ === channel && Object.isFrozen(channel); })(),
      };`);
    assert.ok(seen.first > 300000, 'the first redeem answers');
    assert.equal(seen.swapped, seen.first, 'the channel allocates with the constructor it captured');
    assert.match(seen.firstBody, /^200 "/, 'the first use of a body ticket runs the command');
    const gone = 'refused: the answer is not available: its ticket is unknown or was redeemed already';
    assert.equal(seen.again, gone);
    assert.equal(seen.forged, gone);
    assert.equal(seen.forgedJson, gone);
    const noBody = "400 the command's body is not available: its ticket is unknown or was used already; the command was not run";
    assert.equal(seen.bodyAgain, noBody);
    assert.equal(seen.bodyForged, noBody);
    assert.deepEqual(seen.frames, { blank: 'undefined', srcdoc: 'undefined' });
    assert.equal(seen.replaced, true, 'the page cannot replace the channel');
    assert.equal(recoveryCopies(paths).length, 1, 'only the first body was written');
  } finally {
    await app.quit();
  }
});

test('a page of another origin in the app’s web view has no channel', async () => {
  const app = await launchApp({ args: [`--halvane-test-foreign-origin=${SERVICE_ORIGIN}`] });
  try {
    await app.execute('location.href = arguments[0]', `${SERVICE_ORIGIN}/health`);
    await waitFor(async () => (await app.execute('return location.origin')) === SERVICE_ORIGIN, { what: 'the page of another origin' });
    assert.equal(await app.execute('return typeof window.__HALVANE_BYTES__'), 'undefined');
  } finally {
    await app.quit();
  }
});

test('without its extension the program answers through the scheme and its boot trace says so', async () => {
  // A copy of the program in a folder of its own has no library folder beside it.
  const paths = freshHome();
  const app = await launchApp({ paths, copy: { kind: 'none', folder: 'bare/bin' } });
  try {
    await app.setScriptTimeout(120_000);
    const seen = await inPage(
      app,
      `const bridge = await h.desktopBridge();
      const userId = 'flat_v1_channel_missing';
      const value = 'y'.repeat(MIB_ARG);
      await bridge.sqlite.workspaceCommit(userId, { expectedCounter: 0, writes: [{ bucket: 'records', key: 'k', value }] });
      const read = await bridge.sqlite.workspaceRead(userId, ['records']);
      return {
        channel: typeof window.__HALVANE_BYTES__,
        same: read.buckets.records[0].value === value,
        saved: await bridge.export.saveRecoveryCopy('missing.json', new Uint8Array(MIB_ARG)),
      };`.replaceAll('MIB_ARG', String(MIB)),
    );
    assert.equal(seen.channel, 'undefined');
    assert.equal(seen.same, true, 'the bridge read the answer');
    assert.equal(readFileSync(seen.saved).length, MIB);
    assert.deepEqual(channelStep(await app.execute('return window.__kestBoot()'))?.detail, { ready: false });
  } finally {
    await app.quit();
  }
});
