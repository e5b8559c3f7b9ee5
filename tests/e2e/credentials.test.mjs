// Credentials in the real app: the page's credential store over the host's
// record in the Secret Service (the run's private keyring), across restarts,
// and no secret in the process's output, the boot trace or the app's folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, waitFor } from './harness.mjs';
import {
  assertNoSecret,
  assertNoSecretOnDisk,
  clearSetAside,
  nativeStore,
  pageTraces,
  readRecord,
  recordItemCount,
  restoreRecord,
  setAsideItems,
  writeRecord,
} from './keyring-record.mjs';

const MIGRATION_KEY = 'halvane.auth.credentialMigration';

// Every app of the run shares the one record, so each test uses keys of its
// own and the record the run had before this file is put back at the end.
let original;
test.before(() => {
  assert.ok(process.env.HALVANE_TEST_KEYRING_PASSWORD, 'run through scripts/with-test-keyring (tests/e2e/run does)');
  original = readRecord();
});
test.after(() => restoreRecord(original));

// A secret no other text of the run can contain, with text beyond ASCII.
const newSecret = () => `s3cret-${randomBytes(12).toString('hex')}-ümlaut-✓`;
const newKey = () => `e2e.credentials.${randomUUID()}`;

const storeCall = (app, method, ...args) =>
  app.executeAsync(
    `const [method, args] = arguments;
     try { await window.__HALVANE_TEST__.credentialStore()[method](...args); return { ok: true }; }
     catch (error) { return { ok: false, error: String(error) }; }`,
    method,
    args,
  );
const storeGet = (app, key) => app.execute('return window.__HALVANE_TEST__.credentialStore().get(arguments[0]);', key);

// One run of the app; it ends with the body, whether or not the body failed.
async function run(options, body) {
  const app = await launchApp(options);
  try {
    return await body(app);
  } finally {
    await app.quit();
  }
}

test('a credential set from the page survives a restart and lives only in the keyring', async () => {
  const paths = freshHome();
  const key = newKey();
  const secret = newSecret();

  const firstBoot = await run({ paths }, async (app) => {
    await nativeStore(app);
    assert.equal(await storeGet(app, key), null);
    assert.deepEqual(await storeCall(app, 'set', key, secret), { ok: true });
    assert.equal(await storeGet(app, key), secret);
    assert.equal(JSON.parse(readRecord())[key], secret);
    // The alive timer runs from start-up; its first beat is stored at once.
    await waitFor(async () => (await pageTraces(app)).traces.current.some((record) => record.step === 'alive'), { what: 'the alive step' });
    const boot = await pageTraces(app);
    assert.equal(await app.close(), 0);
    return boot;
  });

  const second = await run({ paths }, async (app) => {
    await nativeStore(app);
    // Read at start-up from the keyring, not from anything the first run left.
    assert.equal(await storeGet(app, key), secret);
    assert.deepEqual(await storeCall(app, 'remove', key), { ok: true });
    assert.equal(await storeGet(app, key), null);
    assert.ok(!(key in JSON.parse(readRecord())), 'the removed key is gone from the record');
    assert.equal(recordItemCount(), 1);
    const boot = await pageTraces(app);
    assert.equal(await app.close(), 0);
    return { app, boot };
  });
  const secondBoot = second.boot;

  // The boot trace ran from the first statement, and the restart rotated it.
  const steps = (ring) => ring.map((record) => record.step);
  assert.equal(secondBoot.traces.current[0].step, 'boot:start');
  assert.equal(secondBoot.traces.current[0].detail.boot, 2);
  assert.equal(secondBoot.storage['kest:boot:count'], '2');
  // The first run's own ring (its start is unique by time and tab), alive timer included.
  assert.deepEqual(secondBoot.traces.previous[0], firstBoot.traces.current[0]);
  assert.ok(steps(secondBoot.traces.previous).includes('alive'), JSON.stringify(secondBoot.traces.previous));
  for (const ring of [firstBoot.traces.current, secondBoot.traces.current]) {
    assert.ok(!steps(ring).includes('credentials.loadError'), JSON.stringify(ring));
  }

  assertNoSecret(secret, {
    'standard output': second.app.stdout(),
    'standard error': second.app.stderr(),
    "the first run's local storage": JSON.stringify(firstBoot.storage),
    "the second run's local storage": JSON.stringify(secondBoot.storage),
  });
  assertNoSecretOnDisk(secret, paths.home);
});

test('a damaged record is traced without its text, read as none, and set aside by the next write', async () => {
  const secret = newSecret();
  const damaged = `{"halvane.auth.token":"${secret}"`;
  writeRecord(damaged);
  try {
    await run({}, async (app) => {
      await nativeStore(app);
      const loadError = await waitFor(
        async () => {
          const { traces } = await pageTraces(app);
          return traces.current.find((record) => record.step === 'credentials.loadError');
        },
        { what: 'the traced load failure' },
      );
      assert.deepEqual(loadError.detail, { message: 'The OS credential record cannot be read' });

      // Signed out: nothing was read. A write keeps the damaged item aside, untouched, and starts a new record.
      assert.equal(await storeGet(app, 'halvane.auth.token'), null);
      assert.equal(readRecord(), damaged);
      const key = newKey();
      assert.deepEqual(await storeCall(app, 'set', key, 'value'), { ok: true });
      assert.deepEqual(JSON.parse(readRecord()), { [key]: 'value' });
      assert.deepEqual(setAsideItems(), [damaged]);

      const { storage } = await pageTraces(app);
      assert.equal(await app.close(), 0);
      assertNoSecret(secret, { 'standard output': app.stdout(), 'standard error': app.stderr(), 'local storage': JSON.stringify(storage) });
      assertNoSecretOnDisk(secret, app.paths.home);
    });
  } finally {
    clearSetAside();
    restoreRecord(original);
  }
});

test('a legacy credentials file is moved into the keyring at start-up and emptied', async () => {
  const paths = freshHome();
  const key = newKey();
  const secret = newSecret();
  const folder = join(paths.data, 'com.halvane.desktop');
  const legacy = join(folder, 'credentials.json');
  mkdirSync(folder, { recursive: true });
  writeFileSync(legacy, JSON.stringify({ [key]: secret }));

  await run({ paths }, async (app) => {
    await nativeStore(app);
    assert.equal(await storeGet(app, key), secret);
    // The host marked the migration; with no session among the moved keys the
    // page retires nothing at the service and only clears the marker.
    await waitFor(async () => (await storeGet(app, MIGRATION_KEY)) === null && !(MIGRATION_KEY in JSON.parse(readRecord())), {
      what: 'the migration marker retired',
    });
    const record = JSON.parse(readRecord());
    assert.equal(record[key], secret);
    assert.equal(readFileSync(legacy, 'utf8'), '{}');
    assert.deepEqual(await storeCall(app, 'remove', key), { ok: true });

    const { traces, storage } = await pageTraces(app);
    assert.ok(!traces.current.some((record) => record.step === 'credentials.loadError'), JSON.stringify(traces.current));
    assert.equal(await app.close(), 0);
    assertNoSecret(secret, { 'standard output': app.stdout(), 'standard error': app.stderr(), 'local storage': JSON.stringify(storage) });
  });
  assertNoSecretOnDisk(secret, paths.home);
});
