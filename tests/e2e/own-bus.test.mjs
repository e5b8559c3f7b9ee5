// An instance on a session bus of its own (launchApp's `ownBus`): a second,
// independent device beside an instance on the suite's bus, with its own
// single-instance name and its own keyring record, and nothing of it left
// running once it or the test file has ended.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchApp, waitFor } from './harness.mjs';
import { readRecord, restoreRecord } from './keyring-record.mjs';

const SINGLE_INSTANCE_NAME = 'com.halvane.desktop.SingleInstance';

const appPid = (app) => Number(readFileSync(join(app.paths.home, 'app.pid'), 'utf8'));

// The process that owns `name` on the bus at `address`.
function nameOwner(address, name) {
  const call = ['call', '--address', address, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus'];
  const answer = execFileSync('gdbus', [...call, '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name], { encoding: 'utf8' });
  return Number(answer.match(/uint32 (\d+)/)[1]);
}

// The processes owning the visible windows named "Halvane".
function windowOwners() {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Halvane$'], { encoding: 'utf8' });
  return found.stdout
    .trim()
    .split('\n')
    .filter(Boolean)
    .map((window) => Number(execFileSync('xdotool', ['getwindowpid', window], { encoding: 'utf8' })));
}

// Every process whose environment names `folder` (an instance's HOME) or a
// path below it: its scripts, bus daemon and keyring (whose own folders are
// below it), the app and the app's WebKit processes. A zombie's environment
// reads empty.
function processesNaming(folder) {
  const names = (entry) => entry.endsWith(folder) || entry.includes(`${folder}/`);
  const named = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').some(names)) continue;
      named.push({ pid: Number(pid), name: readFileSync(`/proc/${pid}/comm`, 'utf8').trim() });
    } catch {
      // ended while being read, or not ours to read
    }
  }
  return named;
}

// The instance below `folder` runs, and so do its own bus daemon and keyring.
function assertRunsWithDaemons(folder) {
  const names = new Set(processesNaming(folder).map(({ name }) => name));
  for (const name of ['halvane_desktop', 'dbus-daemon', 'gnome-keyring-d']) assert.ok(names.has(name), `${name} in ${[...names]}`);
}

const nothingLeft = (folder) =>
  waitFor(() => processesNaming(folder).length === 0, { what: `the processes of ${folder} to end`, timeout: 5_000 }).catch(() => {
    assert.deepEqual(processesNaming(folder), [], `processes of ${folder} still run`);
  });

const setCredential = async (app, key, value) =>
  assert.deepEqual(await app.invoke('credential_set', { key, value }), { ok: true, status: 200, value: null });

test("an instance on its own bus runs beside the suite's, with its own window, single-instance name and keyring record", async () => {
  const original = readRecord();
  const suite = await launchApp();
  let own;
  try {
    own = await launchApp({ ownBus: true });
    assert.notEqual(own.busAddress, suite.busAddress);
    const pids = [appPid(suite), appPid(own)];
    // Neither handed over: each owns the name on its bus and shows a window.
    assert.deepEqual([nameOwner(suite.busAddress, SINGLE_INSTANCE_NAME), nameOwner(own.busAddress, SINGLE_INSTANCE_NAME)], pids);
    const ascending = (list) => [...list].sort((a, b) => a - b);
    assert.deepEqual(ascending(windowOwners()), ascending(pids));

    const suiteKey = `e2e.own-bus.suite.${randomUUID()}`;
    const ownKey = `e2e.own-bus.own.${randomUUID()}`;
    await setCredential(suite, suiteKey, 'written on the suite bus');
    await setCredential(own, ownKey, 'written on its own bus');
    const [suiteRecord, ownRecord] = [await suite.keyringRecord(), await own.keyringRecord()];
    assert.equal(suiteRecord[suiteKey], 'written on the suite bus');
    assert.ok(!(ownKey in suiteRecord), JSON.stringify(Object.keys(suiteRecord)));
    assert.equal(ownRecord[ownKey], 'written on its own bus');
    assert.ok(!(suiteKey in ownRecord), JSON.stringify(Object.keys(ownRecord)));
    // The suite's keyring as read from outside the app holds the same.
    assert.deepEqual(JSON.parse(readRecord()), suiteRecord);

    assertRunsWithDaemons(own.paths.home);
    assert.equal(await own.close(), 0);
    await nothingLeft(own.paths.home);
    assert.equal(await suite.close(), 0);
  } finally {
    await own?.quit();
    await suite.quit();
    restoreRecord(original);
  }
});

// A Node process of its own that launches an own-bus instance, answers its
// HOME, and ends with the instance and its session still open (its harness
// cleaning up, as after a test that failed half-way) once its standard input
// closes.
function leftOverInstance() {
  const harness = new URL('./harness.mjs', import.meta.url).href;
  const script = `import { launchApp } from ${JSON.stringify(harness)};
    const app = await launchApp({ ownBus: true });
    process.stdout.write(app.paths.home + '\\n');
    process.stdin.resume().on('end', () => process.exit(0));`;
  // Not as a test of this run: the harness would report to the runner.
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const child = spawn(process.execPath, ['--input-type=module', '-e', script], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  // Ending a process that has already gone is not a second failure.
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const home = new Promise((resolve, reject) => {
    let output = '';
    child.stdout.on('data', (data) => {
      output += data;
      if (output.endsWith('\n')) resolve(output.trim());
    });
    exited.then((status) => reject(new Error(`the launching process ended with ${status} before its instance was open`)));
  });
  return { home, end: () => (child.stdin.end(), exited) };
}

test('an own-bus instance still open when its test file ends is ended with its scripts, bus and keyring', async () => {
  const instance = leftOverInstance();
  let home;
  try {
    home = await instance.home;
    assert.match(home, /halvane-e2e-/);
    assertRunsWithDaemons(home);
  } finally {
    assert.equal(await instance.end(), 0);
  }
  await nothingLeft(home);
});
