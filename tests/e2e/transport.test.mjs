// The command transport with large answers and bodies, in the real app: what
// the host answers arrives byte for byte (non-ASCII text, every control
// character), a raw body reaches the host byte for byte (every byte value),
// and a page of another origin in the app's own web view cannot call a
// command at all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, SERVICE_ORIGIN, waitFor } from './harness.mjs';
import { useServiceStub } from './service-fixture.mjs';

const MIB = 1024 * 1024;
const SIZES = [1, 64];

useServiceStub({ emptyRecord: false });

// In page script: SHA-256 of bytes in hex.
const PAGE_SHA256 = `const sha256 = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');`;
// The raw body: every byte value in turn, then again shifted by the block number, so no two blocks are alike.
const PAGE_BODY = `const body = (size) => { const bytes = new Uint8Array(size); for (let i = 0; i < size; i++) bytes[i] = (i + (i >> 8)) & 255; return bytes; };`;
const nodeBody = (size) => {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i + (i >> 8)) & 255;
  return bytes;
};
const recoveryFolder = (paths) => join(paths.data, 'com.halvane.desktop', 'recovery-exports');

test('a large answer arrives byte for byte and a raw body reaches the host byte for byte', async () => {
  const paths = freshHome();
  const app = await launchApp({ paths });
  try {
    await app.setScriptTimeout(300_000);
    for (const mib of SIZES) {
      // An answer of that size: one stored value of non-ASCII text and every character below 0x80 (the controls escaped).
      const answer = await app.executeAsync(
        `${PAGE_SHA256}
        const [size, userId] = arguments;
        const call = async (name, args) => {
          const r = await fetch('ipc://localhost/' + name, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
          if (r.status !== 200) throw new Error(name + ': ' + (await r.text()));
          return r;
        };
        let piece = 'Grüße, 漢字 and 🙂 ';
        for (let c = 0; c < 0x80; c++) piece += String.fromCharCode(c);
        const text = piece.repeat(Math.ceil(size / piece.length / 1.2)).slice(0, Math.floor(size / 1.2));
        const value = { n: 1, text };
        const committed = await (await call('desktop_workspace_commit', { userId, expectedCounter: 0, writes: [{ bucket: 'records', key: 'big', value }] })).json();
        const received = new Uint8Array(await (await call('desktop_workspace_read', { userId, buckets: ['records'], keys: null })).arrayBuffer());
        const expected = new TextEncoder().encode(JSON.stringify({ buckets: { records: [{ key: 'big', value }] }, counter: committed.counter }));
        return { bytes: received.length, received: await sha256(received), expected: await sha256(expected) };`,
        mib * MIB,
        `flat_v1_transport_${mib}`,
      );
      assert.ok(answer.bytes >= mib * MIB * 0.9, `${answer.bytes} bytes answered`);
      assert.equal(answer.received, answer.expected, `the ${mib} MiB answer`);

      const sent = await app.executeAsync(
        `${PAGE_SHA256} ${PAGE_BODY}
        const [size, filename] = arguments;
        const bytes = body(size);
        const r = await fetch('ipc://localhost/export_recovery_copy', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream', 'x-filename': filename }, body: bytes });
        return { status: r.status, path: await r.json(), sha256: await sha256(bytes) };`,
        mib * MIB,
        `transport-${mib}.json`,
      );
      assert.equal(sent.status, 200);
      const stored = readFileSync(sent.path);
      assert.equal(stored.length, mib * MIB);
      assert.equal(createHash('sha256').update(stored).digest('hex'), sent.sha256, `the ${mib} MiB body on disk`);
      assert.equal(
        sent.sha256,
        createHash('sha256')
          .update(nodeBody(mib * MIB))
          .digest('hex'),
        'the body the page made',
      );
    }
  } finally {
    await app.quit();
  }
});

test('a page of another origin in the app’s web view calls no command', async () => {
  const paths = freshHome();
  const app = await launchApp({ paths, args: [`--halvane-test-foreign-origin=${SERVICE_ORIGIN}`] });
  try {
    await app.execute('location.href = arguments[0]', `${SERVICE_ORIGIN}/health`);
    await waitFor(async () => (await app.execute('return location.origin')) === SERVICE_ORIGIN, { what: 'the page of another origin' });
    const attempts = await app.executeAsync(`
      const outcome = (request) => request.then(async (r) => ({ status: r.status, type: r.type, text: await r.text() }), (error) => 'failed: ' + error.name);
      const post = (name, init) => outcome(fetch('ipc://localhost/' + encodeURIComponent(name), { method: 'POST', ...init }));
      return {
        json: await post('desktop_sqlite_exec', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ userId: 'foreign', sql: 'CREATE TABLE t(x)' }) }),
        raw: await post('export_recovery_copy', { headers: { 'Content-Type': 'application/octet-stream', 'x-filename': 'foreign.json' }, body: new Uint8Array([1, 2, 3]) }),
        simple: await post('export_recovery_copy', { headers: { 'Content-Type': 'text/plain' }, body: 'x' }),
        opaque: await post('desktop_sqlite_exec', { mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{}' }),
      };`);
    // No answer is readable there: the requests fail, or come back opaque.
    for (const [name, seen] of Object.entries(attempts)) {
      assert.ok(seen === 'failed: TypeError' || (seen.type === 'opaque' && seen.text === ''), `${name}: ${JSON.stringify(seen)}`);
    }
    assert.equal(existsSync(join(paths.data, 'com.halvane.desktop', 'sqlite', 'kest_foreign.db')), false, 'no database was made');
    const folder = recoveryFolder(paths);
    assert.deepEqual(existsSync(folder) ? readdirSync(folder) : [], [], 'no recovery copy was written');
  } finally {
    await app.quit();
  }
});
