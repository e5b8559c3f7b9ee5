// The app's one credential record in the run's keyring, read and written from
// outside the app with secret-tool, and checks that a secret appears nowhere
// else: not in the app's output, its boot trace, its local storage or its folders.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gobjectPython, waitFor } from './harness.mjs';

const RECORD = ['service', 'com.halvane.desktop.credentials', 'username', 'session', 'target', 'default'];

const secretTool = (args, input) => spawnSync('secret-tool', args, { input, encoding: 'utf8' });

/** The record's text, or null when there is none. */
export function readRecord() {
  const result = secretTool(['lookup', ...RECORD]);
  return result.status === 0 ? result.stdout : null;
}

export function recordItemCount() {
  return secretTool(['search', '--all', '--unlock', ...RECORD])
    .stdout.split('\n')
    .filter((line) => line.startsWith('[')).length;
}

export function writeRecord(text) {
  const result = secretTool(['store', '--label=Halvane credentials (e2e)', ...RECORD], text);
  assert.equal(result.status, 0, result.stderr);
}

const SET_ASIDE = ['service', 'com.halvane.desktop.credentials', 'username', 'session', 'target', 'set-aside'];

/** The texts of the record's items that the app moved aside. */
export function setAsideItems() {
  return secretTool(['search', '--all', ...SET_ASIDE])
    .stdout.split('\n')
    .filter((line) => line.startsWith('secret = '))
    .map((line) => line.slice('secret = '.length));
}

export function clearSetAside() {
  secretTool(['clear', ...SET_ASIDE]);
}

/** Locks the run's login collection (unlocking it again is the test's: it needs the keyring's password). */
export function lockKeyring() {
  const result = spawnSync(
    'gdbus',
    [
      'call',
      '--session',
      '--dest',
      'org.freedesktop.secrets',
      '--object-path',
      '/org/freedesktop/secrets',
      '--method',
      'org.freedesktop.Secret.Service.Lock',
      "['/org/freedesktop/secrets/collection/login']",
    ],
    { encoding: 'utf8' },
  );
  assert.equal(result.status, 0, result.stderr);
}

const python = gobjectPython('Gio', '2.0');
const UNLOCK = `
import os
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(interface, method, args):
    return bus.call_sync('org.freedesktop.secrets', '/org/freedesktop/secrets', interface, method, args, None, 0, -1, None).unpack()
collection = call('org.freedesktop.Secret.Service', 'ReadAlias', GLib.Variant('(s)', ('default',)))[0]
session = call('org.freedesktop.Secret.Service', 'OpenSession', GLib.Variant('(sv)', ('plain', GLib.Variant('s', ''))))[1]
call('org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface', 'UnlockWithMasterPassword',
     GLib.Variant('(o(oayays))', (collection, (session, b'', os.environ['HALVANE_TEST_KEYRING_PASSWORD'].encode(), 'text/plain'))))
`;

/** Whether `unlockKeyring` can run here (it needs python3 with GObject introspection). */
export const keyringUnlockable = python !== undefined;

/** Unlocks the run's login collection with the keyring's password, without a prompt. */
export function unlockKeyring() {
  const result = spawnSync(python, ['-c', UNLOCK], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
}

/** Puts back what `readRecord` answered earlier (null: no record). */
export function restoreRecord(text) {
  if (text === null) secretTool(['clear', ...RECORD]);
  else writeRecord(text);
}

/** Waits until start-up has made the host's record the page's credential store. */
export async function nativeStore(app) {
  await waitFor(
    () =>
      app.execute(`const h = window.__HALVANE_TEST__;
      return h !== undefined && h.credentialStore() instanceof h.NativeCredentialStore;`),
    { what: 'the native credential store' },
  );
}

/** The boot trace as the page reads it, and everything local storage holds. */
export const pageTraces = (app) =>
  app.execute(`const all = {};
    for (let i = 0; i < localStorage.length; i += 1) all[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
    return { traces: window.__kestBoot(), storage: all };`);

function filesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name));
}

// The secret's first 31 characters: a cut or re-encoded copy still shows.
const markerOf = (secret) => secret.slice(0, 31);

// The stub's tokens are JWT-shaped with one header for all: a token's own
// parts are what must not show (a token of one part is looked for whole).
export const secretParts = (secrets) => secrets.flatMap((secret) => (secret.split('.').length === 3 ? secret.split('.').slice(1) : [secret]));

export function assertNoSecret(secret, places) {
  for (const [where, text] of Object.entries(places)) {
    assert.ok(!text.includes(markerOf(secret)), `the secret appears in ${where}`);
  }
}

function readIfThere(file) {
  try {
    return readFileSync(file);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
}

export function assertNoSecretOnDisk(secret, folder) {
  const marker = Buffer.from(markerOf(secret));
  for (const file of filesUnder(folder)) {
    // A running app's journal files come and go: one gone since the listing holds nothing.
    const bytes = readIfThere(file);
    assert.ok(bytes === null || !bytes.includes(marker), `the secret appears in ${file}`);
  }
}

/** The record's entries by key ({} when there is no record). */
export const recordEntries = () => JSON.parse(readRecord() ?? '{}');

/** The device session the keyring holds (parsed), or null. */
export function storedSession() {
  const text = recordEntries()['halvane.auth.nativeSession.v1'];
  return text === undefined ? null : JSON.parse(text);
}

/** Waits for a device session with its refresh token in the keyring and answers it. */
export const established = () => waitFor(() => storedSession()?.refreshToken && storedSession(), { what: 'the device session in the keyring' });

/** Waits until start-up has renewed (or not), started watching and started the registration. */
export const startupChecked = (app) =>
  waitFor(async () => (await pageTraces(app)).traces.current.some((record) => record.step === 'boot:deviceSessionChecked'), {
    what: 'the start-up device-session step',
  });
