// Recovery copies in the real app: page script saves through the bridge, the
// files land in the recovery folder with their bytes and modes, save-as writes
// only where the save dialog chose, and reveal asks the desktop's file manager.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { startFileManagerStub, canStubFileManager } from './file-manager-stub.mjs';
import { freshHome, launchApp, waitFor } from './harness.mjs';

const paths = freshHome();
const answers = join(paths.home, 'dialog-answers.txt');
const recoveryDir = join(paths.data, 'com.halvane.desktop', 'recovery-exports');
const outside = join(paths.home, 'elsewhere');
mkdirSync(outside);

let app;
let umask;
test.before(async () => {
  writeFileSync(answers, '');
  app = await launchApp({ paths, args: [`--halvane-test-dialog-answers=${answers}`] });
  await waitFor(() => app.execute('return window.__HALVANE_TEST__ !== undefined'), { what: 'the test hooks' });
  // The app's own mask decides the modes of the files it creates.
  const pid = readFileSync(join(paths.home, 'app.pid'), 'utf8').trim();
  umask = parseInt(/^Umask:\s*([0-7]+)$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1], 8);
});
test.after(() => app?.quit());

// Runs `source` with `bridge` (the page's desktopBridge()) and `bytes` (the
// Uint8Array of `data`); answers {ok, value} or {ok: false, error} with the
// rejection's text.
const withBridge = (source, data = Buffer.alloc(0), ...args) =>
  app.executeAsync(
    `const [data, ...args] = arguments;
     const bridge = await window.__HALVANE_TEST__.desktopBridge();
     const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
     try { return { ok: true, value: await (async () => { ${source} })() }; }
     catch (error) { return { ok: false, error: String(error) }; }`,
    data.toString('base64'),
    ...args,
  );

const mode = (path) => statSync(path).mode & 0o777;
const dotFiles = (folder) => readdirSync(folder).filter((name) => name.startsWith('.'));
const answerDialogs = (...lines) => writeFileSync(answers, lines.map((line) => `${line}\n`).join(''));

async function saveRecoveryCopy(name, data) {
  const saved = await withBridge('return bridge.export.saveRecoveryCopy(args[0], bytes);', data, name);
  assert.equal(saved.ok, true, saved.error);
  return saved.value;
}

test('a single-shot recovery copy is saved in the recovery folder, private and whole', async () => {
  const data = randomBytes(300_000);
  const path = await saveRecoveryCopy('e2e notes €.json', data);
  assert.equal(dirname(path), recoveryDir);
  assert.match(basename(path), /^e2e notes €-\d{19}-\d+\.json$/);
  assert.deepEqual(readFileSync(path), data);
  assert.equal(mode(path), 0o600 & ~umask);
  assert.equal(mode(recoveryDir), 0o700);
  assert.deepEqual(dotFiles(recoveryDir), []);

  // The next save of the run takes the next number; an empty body is a copy too.
  const empty = await saveRecoveryCopy('E2E.JSON', Buffer.alloc(0));
  const number = (file) => Number(/-(\d+)\.json$/.exec(file)[1]);
  assert.match(basename(empty), /^E2E-\d{19}-\d+\.json$/);
  assert.ok(number(empty) > number(path));
  assert.equal(readFileSync(empty).length, 0);
});

test('refused recovery names reach the page as the host text and leave nothing', async () => {
  const before = readdirSync(recoveryDir).sort();
  const cases = [
    ['../escape.json', 'a recovery copy requires a filename, not a path'],
    ['sub/inner.json', 'a recovery copy requires a filename, not a path'],
    ['.hidden.json', 'an export cannot be written to a dotfile'],
    ['notes.json.txt', 'an export can only be written to a .json file'],
  ];
  for (const [name, error] of cases) {
    const single = await withBridge('return bridge.export.saveRecoveryCopy(args[0], bytes);', Buffer.from('{}'), name);
    assert.deepEqual(single, { ok: false, error }, name);
  }
  const streamed = await withBridge('return bridge.export.saveRecoveryChunks(args[0], (async function* () {})());', undefined, 'sub/inner.json');
  assert.deepEqual(streamed, { ok: false, error: 'a recovery copy requires a filename' });
  assert.deepEqual(readdirSync(recoveryDir).sort(), before);
});

test('a streamed recovery copy arrives whole under its final name', async () => {
  // Pieces that do not line up with the 64 KiB the bridge sends.
  const data = randomBytes(200_003);
  const cuts = [70_000, 1, 65_536, 64_466];
  const saved = await withBridge(
    `const cuts = args[0];
     return bridge.export.saveRecoveryChunks('streamed copy.json', (async function* () {
       let at = 0;
       for (const size of cuts) { yield bytes.slice(at, at + size); at += size; }
     })());`,
    data,
    cuts,
  );
  assert.equal(saved.ok, true, saved.error);
  assert.equal(dirname(saved.value), recoveryDir);
  assert.match(basename(saved.value), /^streamed copy-\d{19}-\d+\.json$/);
  assert.deepEqual(readFileSync(saved.value), data);
  assert.equal(mode(saved.value), 0o600 & ~umask);
  assert.deepEqual(dotFiles(recoveryDir), []);

  const empty = await withBridge("return bridge.export.saveRecoveryChunks('nothing.json', (async function* () {})());");
  assert.equal(empty.ok, true, empty.error);
  assert.equal(readFileSync(empty.value).length, 0);
});

test('a stream whose source fails is aborted and leaves no file', async () => {
  const before = readdirSync(recoveryDir).sort();
  const failed = await withBridge(
    `return bridge.export.saveRecoveryChunks('broken.json', (async function* () {
       yield bytes.slice(0, 100_000);
       throw new Error('the export source failed');
     })());`,
    randomBytes(100_000),
  );
  assert.deepEqual(failed, { ok: false, error: 'Error: the export source failed' });
  // Begin made a temporary; the abort took it away again.
  assert.deepEqual(readdirSync(recoveryDir).sort(), before);
});

test('save-as writes only to the path chosen in the dialog, once, and cancel writes nothing', async () => {
  // Encoded by the bridge and decoded by the host, it must still be the very path the dialog gave.
  const destination = join(outside, 'chosen ü %41+.json');
  writeFileSync(destination, 'kept until chosen');
  const direct = (path, data) => app.invokeBytes('export_save', [...data], { 'x-path': encodeURIComponent(path) });
  const notChosen = { ok: false, status: 400, error: 'the export path was not chosen in the save dialog; nothing was written' };

  // Page script that skips the dialog is refused, and the file is left as it was.
  assert.deepEqual(await direct(destination, Buffer.from('{"forged":true}')), notChosen);
  assert.equal(readFileSync(destination, 'utf8'), 'kept until chosen');

  // Each dialog takes the next answer: first a cancel, then the path.
  answerDialogs('cancel', destination);
  const data = randomBytes(5_000);
  assert.deepEqual(await withBridge("return bridge.export.save('suggested.json', bytes);", data), { ok: true, value: false });
  assert.equal(readFileSync(destination, 'utf8'), 'kept until chosen');
  assert.deepEqual(await withBridge("return bridge.export.save('suggested.json', bytes);", data), { ok: true, value: true });
  assert.deepEqual(readFileSync(destination), data);
  // Replaced by a new file, with the mode a new file gets.
  assert.equal(mode(destination), 0o666 & ~umask);
  assert.equal(readFileSync(answers, 'utf8'), '');

  // The choice was used up by that save.
  assert.deepEqual(await direct(destination, Buffer.from('again')), notChosen);
  assert.deepEqual(readFileSync(destination), data);
  assert.deepEqual(dotFiles(outside), []);

  // A path the dialog gave still has to be a .json file.
  const text = join(outside, 'chosen.txt');
  answerDialogs(text);
  assert.deepEqual(await withBridge("return bridge.export.save('chosen.txt', bytes);", data), {
    ok: false,
    error: 'an export can only be written to a .json file',
  });
  assert.equal(existsSync(text), false);
});

test('a recovery copy is copied elsewhere only to a path chosen in the dialog', async () => {
  const data = randomBytes(150_000);
  const source = await saveRecoveryCopy('to copy.json', data);
  const destination = join(outside, 'copy.JSON');
  const copy = (path) => app.invoke('export_copy_recovery', { source, destination: path });

  assert.deepEqual(await copy(destination), {
    ok: false,
    status: 400,
    error: 'the export path was not chosen in the save dialog; nothing was written',
  });
  assert.equal(existsSync(destination), false);

  answerDialogs(destination, 'cancel');
  const saveAs = () => withBridge('return bridge.export.saveRecoveryAs(args[0], args[1]);', undefined, 'copy.json', source);
  assert.deepEqual(await saveAs(), { ok: true, value: true });
  assert.deepEqual(readFileSync(destination), data);
  assert.deepEqual(await saveAs(), { ok: true, value: false });
  assert.deepEqual(dotFiles(outside), []);

  // Only this app's saved copies can be the source, even for a chosen path.
  const stray = join(outside, 'stray.json');
  writeFileSync(stray, '{}');
  answerDialogs(join(outside, 'from-stray.json'));
  assert.deepEqual(await withBridge('return bridge.export.saveRecoveryAs(args[0], args[1]);', undefined, 'from-stray.json', stray), {
    ok: false,
    error: "only this app's saved recovery copies can be revealed",
  });
  assert.equal(existsSync(join(outside, 'from-stray.json')), false);
});

const reveal = (path) => withBridge('return bridge.export.revealRecoveryCopy(args[0]);', undefined, path);

test('reveal without a file manager or portal on the bus answers why', async () => {
  const copy = await saveRecoveryCopy('unrevealed.json', Buffer.from('{}'));
  const answer = await reveal(copy);
  assert.equal(answer.ok, false);
  assert.match(answer.error, /^the file manager could not show the file: .+; the desktop portal could not open its folder either: .+/);
});

test(
  'reveal asks the file manager to show the saved copy, and only a saved copy',
  { skip: !canStubFileManager && 'no python3 with GObject introspection for the file manager stub' },
  async () => {
    const stub = await startFileManagerStub(paths.home);
    try {
      const copy = await saveRecoveryCopy('revealed.json', Buffer.from('{"shown":true}'));
      assert.deepEqual(await reveal(copy), { ok: true, value: null });
      assert.deepEqual(stub.calls(), [{ method: 'ShowItems', args: [[`file://${realpathSync(copy)}`], ''] }]);

      const stray = join(outside, 'not-a-copy.json');
      writeFileSync(stray, '{}');
      const refused = [
        [stray, "only this app's saved recovery copies can be revealed"],
        [join(recoveryDir, 'missing.json'), 'No such file or directory (os error 2)'],
        [recoveryDir, 'an export can only be written to a .json file'],
      ];
      for (const [path, error] of refused) {
        assert.deepEqual(await reveal(path), { ok: false, error }, path);
      }
      assert.equal(stub.calls().length, 1, 'nothing else reached the file manager');
    } finally {
      await stub.stop();
    }
  },
);
