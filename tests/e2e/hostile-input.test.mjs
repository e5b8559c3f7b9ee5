// What page script can send the host, as an attacker or an unlucky user would:
// JSON nested deeper than the host reads, broken text, media types in odd case,
// addresses with blanks for the opener, and a keyring whose unlock prompt
// nobody answers. The host answers each with a clear error and stays alive.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { APP_VERSION, freshHome, gobjectPython, launchApp, sqlite3, waitFor } from './harness.mjs';
import { lockKeyring } from './keyring-record.mjs';

const TOO_DEEP = "the command's arguments are nested deeper than 10000 levels; the command was not run";
// The host's own wait for the Secret Service (src/credentials/keyring_wait.h).
const KEYRING_WAIT_MS = 30_000;
const KEYRING_MARGIN_MS = 10_000;

const paths = freshHome();
const openerLog = join(paths.home, 'opened.txt');
const databaseFile = (id) => join(paths.data, 'com.halvane.desktop', 'sqlite', `kest_${id}.db`);
let app;
test.before(async () => {
  app = await launchApp({ paths, args: [`--halvane-test-opener-log=${openerLog}`] });
});
test.after(() => app?.quit());

// Sends a body built in the page by `build` (a function body answering the
// text) with the given media type: {status, text}.
function sendBuilt(name, contentType, build) {
  return app.executeAsync(
    `const [name, contentType] = arguments;
     const body = (() => { ${build} })();
     const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
       method: 'POST', headers: { 'Content-Type': contentType }, body });
     return { status: r.status, text: await r.text() };`,
    name,
    contentType,
  );
}

const alive = async () => assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, status: 200, value: APP_VERSION });

test('a commit nested a hundred thousand levels deep is refused and the app lives on', async () => {
  const id = 'flat_v1_e2e_deep';
  assert.equal(
    (await app.invoke('desktop_workspace_commit', { userId: id, expectedCounter: 0, writes: [{ bucket: 'records', key: 'k', value: 1 }] })).ok,
    true,
  );
  const before = readFileSync(databaseFile(id));
  const answer = await sendBuilt(
    'desktop_workspace_commit',
    'application/json',
    `const deep = '['.repeat(100000) + ']'.repeat(100000);
     return '{"userId":"${id}","expectedCounter":1,"writes":[{"bucket":"records","key":"k","value":' + deep + '}]}';`,
  );
  assert.deepEqual(answer, { status: 400, text: TOO_DEEP });
  const generic = await sendBuilt(
    'desktop_sqlite_all',
    'application/json',
    `return '{"userId":"e2e_deep","sql":"SELECT ?1 AS v","args":[' + '['.repeat(100000) + ']'.repeat(100000) + ']}';`,
  );
  assert.deepEqual(generic, { status: 400, text: TOO_DEEP });
  await alive();
  assert.deepEqual(readFileSync(databaseFile(id)), before, 'the database is as it was');
  assert.deepEqual(await app.invoke('desktop_workspace_read', { userId: id, buckets: ['records'] }), {
    ok: true,
    status: 200,
    value: { buckets: { records: [{ key: 'k', value: 1 }] }, counter: 1 },
  });
});

test('a value too deep that generic SQL stored answers an error on every read, also after a restart', async () => {
  const id = 'flat_v1_e2e_stored_deep';
  assert.equal((await app.invoke('desktop_workspace_read', { userId: id, buckets: [] })).ok, true);
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const stored = await app.invoke('desktop_sqlite_run', {
    userId: id,
    sql: "INSERT INTO workspace_flat_entries VALUES('records','deep',?1),('records','fine',?2)",
    args: [deep, '{"a":1}'],
  });
  assert.deepEqual(stored, { ok: true, status: 200, value: 2 });
  const refused = {
    ok: false,
    status: 400,
    error: 'the stored value of key `deep` in bucket `records` is nested deeper than 10000 levels; it was left as it is',
  };
  assert.deepEqual(await app.invoke('desktop_workspace_read', { userId: id, buckets: ['records'] }), refused);
  await app.quit();
  app = await launchApp({ paths, args: [`--halvane-test-opener-log=${openerLog}`] });
  assert.deepEqual(await app.invoke('desktop_workspace_read', { userId: id, buckets: ['records'] }), refused);
  assert.deepEqual(await app.invoke('desktop_workspace_read', { userId: id, buckets: ['records'], keys: ['fine'] }), {
    ok: true,
    status: 200,
    value: { buckets: { records: [{ key: 'fine', value: { a: 1 } }] }, counter: 0 },
  });
  assert.equal(sqlite3(databaseFile(id), "SELECT length(value) AS n FROM workspace_flat_entries WHERE key='deep'")[0].n, 200000);
});

test('a lone surrogate in an edit lands as U+FFFD, and media types compare without case', async () => {
  const id = 'flat_v1_e2e_surrogate';
  const answer = await sendBuilt(
    'desktop_workspace_commit',
    'Application/JSON; charset=UTF-8',
    `return JSON.stringify({ userId: '${id}', expectedCounter: 0, writes: [{ bucket: 'records', key: 'k', value: { title: 'cut \\ud83d' } }] });`,
  );
  assert.deepEqual(answer, { status: 200, text: '{"counter":1}' });
  assert.deepEqual(sqlite3(databaseFile(id), "SELECT value FROM workspace_flat_entries WHERE key='k'"), [{ value: '{"title":"cut \uFFFD"}' }]);
});

test('the opener judges and opens the parsed address, and refuses blanks and control characters', async () => {
  const opened = () => (existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : []);
  const before = opened().length;
  const normalised = [
    ['HTTPS://example.com/a/../b', 'https://example.com/b'],
    ['https://example.com/caf%C3%A9?q=1', 'https://example.com/caf%C3%A9?q=1'],
    ['https://example.com/café', 'https://example.com/caf%C3%A9'],
  ];
  for (const [url] of normalised) {
    assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), { ok: true, status: 200, value: null }, url);
  }
  const refused = [
    'https://example.com/a b',
    'https://example.com/\n--new-window',
    ' https://example.com/',
    'https://example.com/\t',
    'https://exa%20mple.com/',
    'https://ex\u200bample.com/',
    'https://example.com/\u202egnp.exe',
  ];
  for (const url of refused) {
    assert.deepEqual(
      await app.invoke('plugin:opener|open_url', { url }),
      { ok: false, status: 400, error: `Not allowed to open url ${url}` },
      JSON.stringify(url),
    );
  }
  assert.deepEqual(
    opened().slice(before),
    normalised.map(([, address]) => address),
  );
});

// ---- a keyring whose unlock prompt nobody answers ------------------------------------

// gnome-keyring's prompter on the run's bus: it takes each prompt and leaves it
// open, as a person away from the desk would. Sent SIGUSR1 it presses Cancel on
// the open prompt and on any that follow, so the keyring is left with none.
// "unlock" unlocks the default collection with the run's test password instead.
const KEYRING_STUB = `
import os, signal, sys
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

SECRETS = 'org.freedesktop.secrets'
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

def secrets(path, interface, method, args):
    return bus.call_sync(SECRETS, path, interface, method, args, None, 0, -1, None).unpack()

if sys.argv[1] == 'unlock':
    collection = secrets('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service', 'ReadAlias', GLib.Variant('(s)', ('default',)))[0]
    session = secrets('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service', 'OpenSession', GLib.Variant('(sv)', ('plain', GLib.Variant('s', ''))))[1]
    password = os.environ['HALVANE_TEST_KEYRING_PASSWORD'].encode()
    secrets('/org/freedesktop/secrets', 'org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface', 'UnlockWithMasterPassword',
            GLib.Variant('(o(oayays))', (collection, (session, b'', password, 'text/plain'))))
    sys.exit(0)

INTERFACE = Gio.DBusNodeInfo.new_for_xml('''<node><interface name="org.gnome.keyring.internal.Prompter">
  <method name="BeginPrompting"><arg type="o" direction="in"/></method>
  <method name="PerformPrompt"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/></method>
  <method name="StopPrompting"><arg type="o" direction="in"/></method>
</interface></node>''').interfaces[0]
state = {'refusing': False, 'open': None}
loop = GLib.MainLoop()

def ready(sender, callback, reply):
    bus.call(sender, callback, 'org.gnome.keyring.internal.Prompter.Callback', 'PromptReady',
             GLib.Variant('(sa{sv}s)', (reply, {}, '')), None, 0, -1, None, None)

def called(connection, sender, path, interface, method, parameters, invocation):
    print(method, flush=True)
    invocation.return_value(None)
    callback = parameters.unpack()[0]
    if method == 'BeginPrompting':
        ready(sender, callback, '')
    elif method == 'PerformPrompt':
        if state['refusing']:
            ready(sender, callback, 'no')
        else:
            state['open'] = (sender, callback)

def cancel():
    state['refusing'] = True
    if state['open']:
        ready(*state['open'], 'no')
    GLib.timeout_add(1500, loop.quit)
    return False

bus.register_object('/org/gnome/keyring/Prompter', INTERFACE, called, None, None)
Gio.bus_own_name_on_connection(bus, 'org.gnome.keyring.SystemPrompter', Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print('ready', flush=True), lambda *_: (print('lost', flush=True), loop.quit()))
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, cancel)
loop.run()
`;

const stubPython = gobjectPython('Gio', '2.0');
const stubScript = join(paths.home, 'keyring-stub.py');

const runKeyringStub = (mode) => {
  const result = spawnSync(stubPython, [stubScript, mode], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
};

async function startPrompter() {
  writeFileSync(stubScript, KEYRING_STUB);
  const child = spawn(stubPython, [stubScript, 'prompter'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  await waitFor(() => output.includes('ready') || output.includes('lost') || child.exitCode !== null, { what: 'the prompter stub' });
  assert.ok(output.includes('ready'), 'the stub owns org.gnome.keyring.SystemPrompter');
  return {
    calls: () => output.split('\n').filter((line) => line && line !== 'ready'),
    // Cancel pressed on every prompt, then gone.
    cancel: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.on('exit', resolve);
        child.kill('SIGUSR1');
      }),
  };
}

test(
  'a locked keyring whose prompt nobody answers: credentials_load answers within its bound and the app goes on',
  { skip: stubPython === undefined && 'no python3 with GObject introspection for the prompter stub', timeout: 120_000 },
  async () => {
    assert.ok(process.env.HALVANE_TEST_KEYRING_PASSWORD, 'run through scripts/with-test-keyring (tests/e2e/run does)');
    assert.equal((await app.invoke('credentials_load')).ok, true);
    await app.setScriptTimeout(KEYRING_WAIT_MS + 2 * KEYRING_MARGIN_MS);
    const prompter = await startPrompter();
    try {
      lockKeyring();
      const started = Date.now();
      const answer = await app.invoke('credentials_load');
      const took = Date.now() - started;
      assert.deepEqual(answer, { ok: false, status: 400, error: 'The OS credential store did not answer within 30 s; nothing was changed' });
      assert.ok(took < KEYRING_WAIT_MS + KEYRING_MARGIN_MS, `answered after ${took} ms`);
      assert.ok(prompter.calls().includes('PerformPrompt'), 'the keyring showed its unlock prompt');
      // Once the command has answered, the window answers again at once.
      await alive();
      assert.deepEqual(await app.invoke('desktop_sqlite_exec', { userId: 'e2e_after_keyring', sql: 'SELECT 1' }), {
        ok: true,
        status: 200,
        value: null,
      });
      assert.equal(await app.execute('return document.readyState'), 'complete');
    } finally {
      await prompter.cancel();
      runKeyringStub('unlock');
    }
    // The prompt is gone and the keyring unlocked: the next credential command works.
    assert.equal((await app.invoke('credentials_load')).ok, true);
  },
);
