// A stand-in for the desktop's file manager on the run's private session bus:
// it owns org.freedesktop.FileManager1 and writes every call it gets, one JSON
// line each, to a log in the folder it is started with.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gobjectPython, waitFor } from './harness.mjs';

const FILE_MANAGER_STUB = `
import json, sys
import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

INTERFACE = Gio.DBusNodeInfo.new_for_xml('''<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>''').interfaces[0]
log = sys.argv[1]
loop = GLib.MainLoop()

def called(connection, sender, path, interface, method, parameters, invocation):
    with open(log, 'a') as out:
        out.write(json.dumps({'method': method, 'args': parameters.unpack()}) + '\\n')
    invocation.return_value(None)

def on_bus(connection, name):
    connection.register_object('/org/freedesktop/FileManager1', INTERFACE, called, None, None)

def owned(connection, name):
    print('ready', flush=True)

def lost(connection, name):
    print('lost', flush=True)
    loop.quit()

Gio.bus_own_name(Gio.BusType.SESSION, 'org.freedesktop.FileManager1', Gio.BusNameOwnerFlags.NONE, on_bus, owned, lost)
loop.run()
`;

const stubPython = gobjectPython('Gio', '2.0');

/** Whether this machine can run the stub (a python3 with GObject introspection); tests skip without it. */
export const canStubFileManager = stubPython !== undefined;

/**
 * Starts the stub with its script and log in `folder`; answers `calls()` (every
 * call so far, in order) and `stop()`. Only one can own the name at a time.
 */
export async function startFileManagerStub(folder) {
  const script = join(folder, 'file-manager-stub.py');
  const log = join(folder, 'file-manager.log');
  writeFileSync(script, FILE_MANAGER_STUB);
  const child = spawn(stubPython, [script, log], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  await waitFor(() => output.includes('ready') || output.includes('lost') || child.exitCode !== null, { what: 'the file manager stub' });
  assert.ok(output.includes('ready'), 'the stub owns org.freedesktop.FileManager1');
  return {
    calls: () =>
      existsSync(log)
        ? readFileSync(log, 'utf8')
            .split('\n')
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.on('exit', resolve);
        child.kill();
      }),
  };
}
