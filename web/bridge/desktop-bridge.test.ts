import { createHash } from 'node:crypto';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DesktopBridge, DownloadEvent } from './desktop-bridge';
import { rejectionOf } from '../testing/unit/rejection-of';

// A stand-in for the shell's transport: it answers fetch("ipc://localhost/…")
// the way the host does (200 with JSON, or a status with the plain error text)
// and records what the page sent.

interface SentCall {
  name: string;
  method: string | undefined;
  contentType: string | null;
  headers: Headers;
  /** The JSON body as sent, for JSON calls. */
  text?: string;
  /** A copy of the raw body, for raw calls. */
  bytes?: Uint8Array;
}

class HostFailure {
  constructor(
    readonly text: string,
    readonly status = 400,
  ) {}
}

type Handler = (call: SentCall) => unknown;

class FakeHost {
  readonly calls: SentCall[] = [];
  private readonly handlers = new Map<string, Handler>();
  private inFlight = 0;
  maxInFlight = 0;

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  names(): string[] {
    return this.calls.map((call) => call.name);
  }

  install(): this {
    vi.stubGlobal('fetch', (input: string, init: RequestInit = {}) => this.answer(input, init));
    return this;
  }

  private async answer(input: string, init: RequestInit): Promise<Response> {
    const prefix = 'ipc://localhost/';
    expect(input.startsWith(prefix)).toBe(true);
    const headers = new Headers(init.headers);
    const call: SentCall = {
      name: decodeURIComponent(input.slice(prefix.length)),
      method: init.method,
      contentType: headers.get('Content-Type'),
      headers,
    };
    if (typeof init.body === 'string') call.text = init.body;
    else call.bytes = new Uint8Array(init.body as Uint8Array);
    this.calls.push(call);

    this.inFlight += 1;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    try {
      // Let other work run while "the host" handles the call.
      await Promise.resolve();
      const handler = this.handlers.get(call.name);
      const result = handler === undefined ? null : await handler(call);
      if (result instanceof HostFailure) return new Response(result.text, { status: result.status });
      return new Response(JSON.stringify(result), { status: 200, headers: { 'Content-Type': 'application/json' } });
    } finally {
      this.inFlight -= 1;
    }
  }
}

// The page's event registry as the shell's document-start script defines it.
function installEventRegistry() {
  const listeners = new Map<number, { event: string; handler: (event: { event: string; id: number; payload: unknown }) => void }>();
  let next = 1;
  const registry = {
    listen(event: string, handler: (event: { event: string; id: number; payload: unknown }) => void) {
      const id = next++;
      listeners.set(id, { event, handler });
      return id;
    },
    unlisten(id: number) {
      listeners.delete(id);
    },
  };
  window.__HALVANE_EVENTS__ = registry;
  return {
    listen: vi.spyOn(registry, 'listen'),
    count: () => listeners.size,
    dispatch(event: string, payload: unknown) {
      for (const [id, entry] of [...listeners]) if (entry.event === event) entry.handler({ event, id, payload });
    },
  };
}

async function freshBridge(): Promise<DesktopBridge> {
  vi.resetModules();
  const module = await import('./desktop-bridge');
  return module.desktopBridge();
}

async function* sequence(...arrays: Uint8Array<ArrayBuffer>[]): AsyncGenerator<Uint8Array<ArrayBuffer>> {
  for (const array of arrays) yield array;
}

function patterned(length: number, seed: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i * 31 + seed) & 0xff;
  return bytes;
}

const sha256 = (...parts: Uint8Array[]) => {
  const hash = createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest('hex');
};

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__HALVANE_EVENTS__;
  for (const path of ['./shell/commands', './shell/dialog', './shell/updater', './shell/process', './shell/deep-link']) {
    vi.doUnmock(path);
  }
  vi.resetModules();
});

describe('desktopBridge', () => {
  it('returns the same promise to every caller and loads the bindings once, in order, one after another', async () => {
    vi.resetModules();
    const loaded: string[] = [];
    let releaseDialog = () => {};
    const dialogGate = new Promise<void>((resolve) => {
      releaseDialog = resolve;
    });
    const track = (name: string, gate?: Promise<void>) => async (importOriginal: () => Promise<unknown>) => {
      loaded.push(name);
      await gate;
      return importOriginal();
    };
    vi.doMock('./shell/commands', track('commands'));
    vi.doMock('./shell/dialog', track('dialog', dialogGate));
    vi.doMock('./shell/updater', track('updater'));
    vi.doMock('./shell/process', track('process'));
    vi.doMock('./shell/deep-link', track('deep-link'));
    const host = new FakeHost().install();
    const events = installEventRegistry();

    const { desktopBridge } = await import('./desktop-bridge');
    const first = desktopBridge();
    const second = desktopBridge();
    expect(second).toBe(first);

    await vi.waitFor(() => expect(loaded).toEqual(['commands', 'dialog']));
    // The updater binding waits for the dialog binding.
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(loaded).toEqual(['commands', 'dialog']);
    releaseDialog();

    const bridge = await first;
    expect(await desktopBridge()).toBe(bridge);
    expect(loaded).toEqual(['commands', 'dialog', 'updater', 'process', 'deep-link']);
    // Loading sends nothing to the host and subscribes to nothing.
    expect(host.calls).toEqual([]);
    expect(events.listen).not.toHaveBeenCalled();
    expect(Object.keys(bridge)).toEqual(['appIcon', 'credentials', 'export', 'sqlite', 'updater', 'signInLinks']);
  });

  it('stays rejected when a binding fails to load', async () => {
    vi.resetModules();
    const later = vi.fn();
    vi.doMock('./shell/updater', () => {
      throw new Error('Failed to fetch dynamically imported module');
    });
    vi.doMock('./shell/process', () => {
      later();
      return {};
    });
    const { desktopBridge } = await import('./desktop-bridge');

    const first = desktopBridge();
    const error = await rejectionOf(first);
    expect(error).toBeInstanceOf(Error);
    expect(desktopBridge()).toBe(first);
    expect(await rejectionOf(desktopBridge())).toBe(error);
    expect(later).not.toHaveBeenCalled();
  });

  it('still resolves outside the shell, where every operation rejects', async () => {
    // No stubbed fetch and no event registry: the page's own fetch refuses the ipc scheme.
    const bridge = await freshBridge();
    const bytes = new Uint8Array([1, 2, 3]);
    const operations: Array<[string, () => Promise<unknown>]> = [
      ['appIcon.set', () => bridge.appIcon.set('light')],
      ['credentials.loadAll', () => bridge.credentials.loadAll()],
      ['credentials.set', () => bridge.credentials.set('k', 'v')],
      ['credentials.remove', () => bridge.credentials.remove('k')],
      ['export.saveRecoveryChunks', () => bridge.export.saveRecoveryChunks('a.json', sequence(bytes))],
      ['export.saveRecoveryAs', () => bridge.export.saveRecoveryAs('a.json', '/r/a.json')],
      ['export.revealRecoveryCopy', () => bridge.export.revealRecoveryCopy('/r/a.json')],
      ['export.saveRecoveryCopy', () => bridge.export.saveRecoveryCopy('a.json', bytes)],
      ['export.save', () => bridge.export.save('a.json', bytes)],
      ['sqlite.workspaceRead', () => bridge.sqlite.workspaceRead('u', ['records'])],
      ['sqlite.workspaceCommit', () => bridge.sqlite.workspaceCommit('u', { expectedCounter: 0, writes: [] })],
      ['sqlite.readExisting', () => bridge.sqlite.readExisting('u', 'select 1')],
      ['sqlite.readVaultState', () => bridge.sqlite.readVaultState('u')],
      ['sqlite.exec', () => bridge.sqlite.exec('u', 'select 1')],
      ['sqlite.run', () => bridge.sqlite.run('u', 'select 1')],
      ['sqlite.all', () => bridge.sqlite.all('u', 'select 1')],
      ['sqlite.first', () => bridge.sqlite.first('u', 'select 1')],
      ['sqlite.transaction', () => bridge.sqlite.transaction('u', [])],
      ['sqlite.backup', () => bridge.sqlite.backup('u')],
      ['sqlite.restore', () => bridge.sqlite.restore('u')],
      ['sqlite.delete', () => bridge.sqlite.delete('u')],
      ['updater.check', () => bridge.updater.check()],
      ['updater.relaunch', () => bridge.updater.relaunch()],
      ['signInLinks.current', () => bridge.signInLinks.current()],
      ['signInLinks.listen', () => bridge.signInLinks.listen(() => {})],
    ];
    for (const [name, operation] of operations) {
      await expect(operation(), name).rejects.toBeDefined();
    }
  });
});

describe('native commands', () => {
  const row = { id: 1, name: 'a' };
  const change = { expectedCounter: 4, writes: [{ bucket: 'records', key: 'r1', value: { title: 'Zoë' } }], note: 'not sent' };
  const cases: Array<[string, (bridge: DesktopBridge) => Promise<unknown>, string, string, unknown]> = [
    ['appIcon.set', (b) => b.appIcon.set('dark'), 'set_app_icon', '{"id":"dark"}', null],
    ['credentials.loadAll', (b) => b.credentials.loadAll(), 'credentials_load', '{}', { session: 'x' }],
    ['credentials.set', (b) => b.credentials.set('session', 's3'), 'credential_set', '{"key":"session","value":"s3"}', null],
    ['credentials.remove', (b) => b.credentials.remove('session'), 'credential_delete', '{"key":"session"}', null],
    ['export.revealRecoveryCopy', (b) => b.export.revealRecoveryCopy('/r/my copy.json'), 'export_reveal_copy', '{"path":"/r/my copy.json"}', null],
    [
      'sqlite.workspaceRead without keys',
      (b) => b.sqlite.workspaceRead('flat_v1_w', ['records', 'meta']),
      'desktop_workspace_read',
      '{"userId":"flat_v1_w","buckets":["records","meta"],"keys":null}',
      { buckets: { records: [], meta: [] }, counter: 0 },
    ],
    [
      'sqlite.workspaceRead with keys',
      (b) => b.sqlite.workspaceRead('flat_v1_w', ['records'], ['r1']),
      'desktop_workspace_read',
      '{"userId":"flat_v1_w","buckets":["records"],"keys":["r1"]}',
      { buckets: { records: [{ key: 'r1', value: 1 }] }, counter: 3 },
    ],
    [
      'sqlite.workspaceCommit',
      (b) => b.sqlite.workspaceCommit('flat_v1_w', change),
      'desktop_workspace_commit',
      '{"userId":"flat_v1_w","expectedCounter":4,"writes":[{"bucket":"records","key":"r1","value":{"title":"Zoë"}}]}',
      { counter: 5 },
    ],
    [
      'sqlite.readExisting',
      (b) => b.sqlite.readExisting('u', 'select 1'),
      'desktop_sqlite_read_existing',
      '{"userId":"u","sql":"select 1","args":[]}',
      [row],
    ],
    ['sqlite.readVaultState', (b) => b.sqlite.readVaultState('u'), 'desktop_sqlite_vault_state', '{"userId":"u"}', 'ready'],
    ['sqlite.exec', (b) => b.sqlite.exec('u', 'create table q(x)'), 'desktop_sqlite_exec', '{"userId":"u","sql":"create table q(x)"}', null],
    [
      'sqlite.run',
      (b) => b.sqlite.run('u', 'insert into q values (?, ?, ?)', [1, 'a', null]),
      'desktop_sqlite_run',
      '{"userId":"u","sql":"insert into q values (?, ?, ?)","args":[1,"a",null]}',
      1,
    ],
    [
      'sqlite.all without args',
      (b) => b.sqlite.all('u', 'select * from q'),
      'desktop_sqlite_all',
      '{"userId":"u","sql":"select * from q","args":[]}',
      [row],
    ],
    ['sqlite.first', (b) => b.sqlite.first('u', 'select ?', [2]), 'desktop_sqlite_first', '{"userId":"u","sql":"select ?","args":[2]}', null],
    [
      'sqlite.transaction',
      (b) => b.sqlite.transaction('u', [{ sql: 'delete from q' }, { sql: 'insert into q values (?)', args: [1] }]),
      'desktop_sqlite_transaction',
      '{"userId":"u","statements":[{"sql":"delete from q"},{"sql":"insert into q values (?)","args":[1]}]}',
      null,
    ],
    ['sqlite.backup', (b) => b.sqlite.backup('u'), 'desktop_sqlite_backup', '{"userId":"u"}', null],
    ['sqlite.restore', (b) => b.sqlite.restore('u'), 'desktop_sqlite_restore', '{"userId":"u"}', null],
    ['sqlite.delete', (b) => b.sqlite.delete('u'), 'desktop_sqlite_delete', '{"userId":"u"}', null],
  ];

  it.each(cases)('%s sends %s with exactly its arguments and resolves with the result', async (_label, call, name, body, result) => {
    const host = new FakeHost().install().on(name, () => result);
    const bridge = await freshBridge();
    expect(await call(bridge)).toEqual(result);
    expect(host.calls).toHaveLength(1);
    const [sent] = host.calls;
    expect(sent).toMatchObject({ name, method: 'POST', contentType: 'application/json', text: body });
  });

  it('addresses the host by the percent-encoded command name', async () => {
    const urls: string[] = [];
    vi.stubGlobal('fetch', async (input: string) => {
      urls.push(input);
      return new Response('null', { status: 200 });
    });
    const bridge = await freshBridge();
    await bridge.credentials.loadAll();
    await bridge.export.save('a.json', new Uint8Array(1));
    expect(urls).toEqual(['ipc://localhost/credentials_load', 'ipc://localhost/plugin%3Adialog%7Csave']);
  });

  it.each([
    ['a command failure', 400, 'workspace_conflict'],
    ['a refused plug-in command', 403, 'Command plugin:dialog|save not allowed by ACL'],
    ['a text with blanks and a newline', 400, ' database is locked\n'],
  ])('rejects with the host text unchanged, as a plain string, for %s', async (_label, status, text) => {
    new FakeHost().install().on('desktop_workspace_commit', () => new HostFailure(text, status));
    const bridge = await freshBridge();
    const error = await rejectionOf(bridge.sqlite.workspaceCommit('flat_v1_w', { expectedCounter: 1, writes: [] }));
    expect(error).toBe(text);
  });

  it("sends a caller's null as null and passes the router's refusal on", async () => {
    const refusal = 'invalid args `args` for command `desktop_sqlite_all`: invalid type: null, expected a sequence';
    const host = new FakeHost().install().on('desktop_sqlite_all', (call) => {
      const args = (JSON.parse(call.text!) as { args: unknown }).args;
      return Array.isArray(args) ? [] : new HostFailure(refusal);
    });
    const bridge = await freshBridge();
    expect(await bridge.sqlite.all('u', 'select 1')).toEqual([]);
    expect(await rejectionOf(bridge.sqlite.all('u', 'select 1', null as never))).toBe(refusal);
    expect(host.calls[1]!.text).toBe('{"userId":"u","sql":"select 1","args":null}');
  });

  it('does not serialise independent operations', async () => {
    let release = () => {};
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    const host = new FakeHost().install().on('desktop_sqlite_backup', async () => {
      await gate;
      return null;
    });
    const bridge = await freshBridge();
    const slow = bridge.sqlite.backup('a');
    await bridge.sqlite.exec('b', 'select 1');
    release();
    await slow;
    expect(host.names()).toEqual(['desktop_sqlite_backup', 'desktop_sqlite_exec']);
    expect(host.maxInFlight).toBe(2);
  });
});

describe('raw-body commands', () => {
  it.each([
    ['plain.json', 'plain.json'],
    ['my copy.json', 'my%20copy.json'],
    ['Zoë ✓.json', 'Zo%C3%AB%20%E2%9C%93.json'],
    ['😀.json', '%F0%9F%98%80.json'],
    ["-_.!~*'()Az09.json", "-_.!~*'()Az09.json"],
    ['a/b?c#d&e%f+g.json', 'a%2Fb%3Fc%23d%26e%25f%2Bg.json'],
  ])('saveRecoveryCopy sends the bytes with x-filename %j encoded as %j', async (filename, encoded) => {
    const host = new FakeHost().install().on('export_recovery_copy', () => '/data/recovery-exports/copy.json');
    const bridge = await freshBridge();
    const bytes = new TextEncoder().encode('{"format":"halvane-export"}');
    expect(await bridge.export.saveRecoveryCopy(filename, bytes)).toBe('/data/recovery-exports/copy.json');
    const [sent] = host.calls;
    expect(sent!.name).toBe('export_recovery_copy');
    expect(sent!.contentType).toBe('application/octet-stream');
    expect(sent!.headers.get('x-filename')).toBe(encoded);
    expect(sent!.bytes).toEqual(bytes);
  });

  it('rejects, without sending, a file name that has no UTF-8 form', async () => {
    const host = new FakeHost().install();
    const bridge = await freshBridge();
    const pending = bridge.export.saveRecoveryCopy('broken\ud800.json', new Uint8Array(1));
    expect(await rejectionOf(pending)).toBeInstanceOf(URIError);
    expect(host.calls).toEqual([]);
  });
});

describe('save with the dialog', () => {
  const dialogArguments = '{"options":{"defaultPath":"halvane-export.json","filters":[{"name":"JSON","extensions":["json"]}]}}';

  it('export.save resolves false and sends nothing more when the dialog is cancelled', async () => {
    const host = new FakeHost().install().on('plugin:dialog|save', () => null);
    const bridge = await freshBridge();
    expect(await bridge.export.save('halvane-export.json', new Uint8Array([1]))).toBe(false);
    expect(host.names()).toEqual(['plugin:dialog|save']);
    expect(host.calls[0]!.text).toBe(dialogArguments);
  });

  it('export.save writes to the picked path, percent-encoded, and resolves true', async () => {
    const host = new FakeHost().install().on('plugin:dialog|save', () => '/home/zoë/My Exports/out.json');
    const bridge = await freshBridge();
    const bytes = patterned(300, 1);
    expect(await bridge.export.save('halvane-export.json', bytes)).toBe(true);
    expect(host.names()).toEqual(['plugin:dialog|save', 'export_save']);
    const sent = host.calls[1]!;
    expect(sent.contentType).toBe('application/octet-stream');
    expect(sent.headers.get('x-path')).toBe('%2Fhome%2Fzo%C3%AB%2FMy%20Exports%2Fout.json');
    expect(sent.bytes).toEqual(bytes);
  });

  it('export.saveRecoveryAs copies the saved file to the picked path and resolves true', async () => {
    const host = new FakeHost().install().on('plugin:dialog|save', () => '/home/u/backup copy.json');
    const bridge = await freshBridge();
    expect(await bridge.export.saveRecoveryAs('halvane-export.json', '/data/recovery-exports/a-1-2.json')).toBe(true);
    expect(host.calls.map((call) => [call.name, call.text])).toEqual([
      ['plugin:dialog|save', dialogArguments],
      ['export_copy_recovery', '{"source":"/data/recovery-exports/a-1-2.json","destination":"/home/u/backup copy.json"}'],
    ]);
  });

  it('export.saveRecoveryAs resolves false and sends no copy when the dialog is cancelled', async () => {
    const host = new FakeHost().install();
    const bridge = await freshBridge();
    expect(await bridge.export.saveRecoveryAs('halvane-export.json', '/data/recovery-exports/a.json')).toBe(false);
    expect(host.names()).toEqual(['plugin:dialog|save']);
  });

  it.each([
    ['the dialog fails', 'plugin:dialog|save', 'Command plugin:dialog|save not allowed by ACL', ['plugin:dialog|save']],
    ['the write fails', 'export_save', 'an export can only be written to a .json file', ['plugin:dialog|save', 'export_save']],
  ])('export.save rejects with the text when %s', async (_label, failing, text, sent) => {
    const host = new FakeHost()
      .install()
      .on('plugin:dialog|save', () => '/home/u/out.txt')
      .on(failing, () => new HostFailure(text));
    const bridge = await freshBridge();
    expect(await rejectionOf(bridge.export.save('out.json', new Uint8Array([1])))).toBe(text);
    expect(host.names()).toEqual(sent);
  });

  it('export.saveRecoveryAs rejects with the text of a failed copy', async () => {
    new FakeHost()
      .install()
      .on('plugin:dialog|save', () => '/home/u/out.json')
      .on('export_copy_recovery', () => new HostFailure("only this app's saved recovery copies can be revealed"));
    const bridge = await freshBridge();
    expect(await rejectionOf(bridge.export.saveRecoveryAs('out.json', '/tmp/a.json'))).toBe("only this app's saved recovery copies can be revealed");
  });
});

describe('export.saveRecoveryChunks', () => {
  const TOKEN = '1765870000000000000-7';

  function streamingHost() {
    return new FakeHost()
      .install()
      .on('export_recovery_begin', () => TOKEN)
      .on('export_recovery_finish', () => '/data/recovery-exports/copy-1765870000000000000-7.json');
  }

  it('cuts the arrays into pieces of at most 65,536 bytes, appends them in order and finishes with the digest', async () => {
    const host = streamingHost();
    const bridge = await freshBridge();
    const big = patterned(150_000, 3);
    const small = patterned(10, 9);
    const path = await bridge.export.saveRecoveryChunks('halvane-export-2026-12-14.json', sequence(big, new Uint8Array(0), small));
    expect(path).toBe('/data/recovery-exports/copy-1765870000000000000-7.json');

    expect(host.names()).toEqual([
      'export_recovery_begin',
      'export_recovery_append',
      'export_recovery_append',
      'export_recovery_append',
      'export_recovery_append',
      'export_recovery_finish',
    ]);
    expect(host.calls[0]!.text).toBe('{"filename":"halvane-export-2026-12-14.json"}');
    const appends = host.calls.slice(1, 5);
    expect(appends.map((call) => call.bytes!.length)).toEqual([65_536, 65_536, 18_928, 10]);
    expect(appends.map((call) => call.headers.get('x-index'))).toEqual(['0', '1', '2', '3']);
    expect(appends.every((call) => call.headers.get('x-token') === TOKEN)).toBe(true);
    expect(appends.every((call) => call.contentType === 'application/octet-stream')).toBe(true);
    expect(appends[2]!.bytes).toEqual(big.subarray(131_072));
    expect(appends[3]!.bytes).toEqual(small);
    expect(host.calls[5]!.text).toBe(`{"token":"${TOKEN}","hash":"${sha256(big, small)}"}`);
    // Each append waits for the previous answer.
    expect(host.maxInFlight).toBe(1);
  });

  it('begins and finishes with the digest of no bytes for an empty sequence', async () => {
    const host = streamingHost();
    const bridge = await freshBridge();
    await bridge.export.saveRecoveryChunks('empty.json', sequence());
    expect(host.calls.map((call) => [call.name, call.text])).toEqual([
      ['export_recovery_begin', '{"filename":"empty.json"}'],
      ['export_recovery_finish', `{"token":"${TOKEN}","hash":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}`],
    ]);
  });

  it('sends nothing else when the begin fails', async () => {
    const host = new FakeHost().install().on('export_recovery_begin', () => new HostFailure('another recovery export is still being saved'));
    const bridge = await freshBridge();
    const error = await rejectionOf(bridge.export.saveRecoveryChunks('a.json', sequence(patterned(10, 1))));
    expect(error).toBe('another recovery export is still being saved');
    expect(host.names()).toEqual(['export_recovery_begin']);
  });

  const failingSources: Array<[string, (host: FakeHost) => void, () => AsyncIterable<Uint8Array<ArrayBuffer>>, unknown, string[]]> = [
    [
      'the second append fails',
      (host) =>
        host.on('export_recovery_append', (call) =>
          call.headers.get('x-index') === '1' ? new HostFailure('No space left on device (os error 28)') : null,
        ),
      () => sequence(patterned(70_000, 1), patterned(5, 2)),
      'No space left on device (os error 28)',
      ['export_recovery_begin', 'export_recovery_append', 'export_recovery_append', 'export_recovery_abort'],
    ],
    [
      'the finish fails',
      (host) => host.on('export_recovery_finish', () => new HostFailure('recovery readback did not match')),
      () => sequence(patterned(5, 2)),
      'recovery readback did not match',
      ['export_recovery_begin', 'export_recovery_append', 'export_recovery_finish', 'export_recovery_abort'],
    ],
    [
      'the chunk sequence itself fails',
      () => {},
      async function* () {
        yield patterned(5, 2);
        throw new Error('the export builder stopped');
      },
      new Error('the export builder stopped'),
      ['export_recovery_begin', 'export_recovery_append', 'export_recovery_abort'],
    ],
  ];

  describe.each([false, true])('when the abort itself fails: %s', (abortFails) => {
    it.each(failingSources)(
      'aborts once with the same token and rejects with the first error when %s',
      async (_label, arrange, chunks, expected, names) => {
        const host = streamingHost().on('export_recovery_abort', () => (abortFails ? new HostFailure('recovery export expired') : null));
        arrange(host);
        const bridge = await freshBridge();
        const error = await rejectionOf(bridge.export.saveRecoveryChunks('a.json', chunks()));
        expect(error).toEqual(expected);
        expect(host.names()).toEqual(names);
        expect(host.calls.at(-1)!.text).toBe(`{"token":"${TOKEN}"}`);
      },
    );
  });
});

describe('updater', () => {
  it('check sends no options and resolves null when there is no update', async () => {
    const host = new FakeHost().install().on('plugin:updater|check', () => null);
    const bridge = await freshBridge();
    expect(await bridge.updater.check()).toBeNull();
    expect(host.calls.map((call) => [call.name, call.text])).toEqual([['plugin:updater|check', '{}']]);
  });

  it('wraps an offered update; its download reports this update’s progress events and then stops listening', async () => {
    const events = installEventRegistry();
    const host = new FakeHost()
      .install()
      .on('plugin:updater|check', () => ({ rid: 7, version: '1.6.18', currentVersion: '1.6.17' }))
      .on('plugin:updater|download_and_install', () => {
        events.dispatch('updater://download-progress', { rid: 7, event: 'Started', data: { contentLength: 100 } });
        events.dispatch('updater://download-progress', { rid: 8, event: 'Progress', data: { chunkLength: 99 } });
        events.dispatch('updater://download-progress', { rid: 7, event: 'Progress', data: { chunkLength: 40 } });
        events.dispatch('updater://download-progress', { rid: 7, event: 'Finished' });
        return null;
      });
    const bridge = await freshBridge();

    const update = await bridge.updater.check();
    expect(update).not.toBeNull();
    expect(Object.keys(update!)).toEqual(['version', 'downloadAndInstall', 'close']);
    expect(update!.version).toBe('1.6.18');

    const seen: DownloadEvent[] = [];
    await update!.downloadAndInstall((event) => seen.push(event));
    expect(seen).toEqual([
      { event: 'Started', data: { contentLength: 100 } },
      { event: 'Progress', data: { chunkLength: 40 } },
      { event: 'Finished' },
    ]);
    expect(events.count()).toBe(0);

    await update!.close();
    expect(host.calls.map((call) => [call.name, call.text])).toEqual([
      ['plugin:updater|check', '{}'],
      ['plugin:updater|download_and_install', '{"rid":7}'],
      ['plugin:resources|close', '{"rid":7}'],
    ]);
  });

  it('a failed download rejects with the updater text and stops listening', async () => {
    const events = installEventRegistry();
    new FakeHost()
      .install()
      .on('plugin:updater|check', () => ({ rid: 3, version: '1.7.0' }))
      .on('plugin:updater|download_and_install', () => new HostFailure('the update signature did not verify'));
    const bridge = await freshBridge();
    const update = await bridge.updater.check();
    expect(await rejectionOf(update!.downloadAndInstall(() => {}))).toBe('the update signature did not verify');
    expect(events.count()).toBe(0);
  });

  it('relaunch asks the process plug-in to restart', async () => {
    const host = new FakeHost().install();
    const bridge = await freshBridge();
    await bridge.updater.relaunch();
    expect(host.calls.map((call) => [call.name, call.text])).toEqual([['plugin:process|restart', '{}']]);
  });
});

describe('signInLinks', () => {
  it.each([[['halvane://auth/callback?code=abc']], [null]])('current answers the plug-in’s links: %j', async (links) => {
    const host = new FakeHost().install().on('plugin:deep-link|get_current', () => links);
    const bridge = await freshBridge();
    expect(await bridge.signInLinks.current()).toEqual(links);
    expect(host.calls.map((call) => [call.name, call.text])).toEqual([['plugin:deep-link|get_current', '{}']]);
  });

  it('listen delivers each payload of the link event until it is ended, without calling the host', async () => {
    const events = installEventRegistry();
    const host = new FakeHost().install();
    const bridge = await freshBridge();
    const received: string[][] = [];
    const stop = await bridge.signInLinks.listen((urls) => received.push(urls));
    expect(events.listen).toHaveBeenCalledWith('deep-link://new-url', expect.any(Function));

    events.dispatch('deep-link://new-url', ['halvane://auth/callback?code=1']);
    events.dispatch('some-other-event', ['halvane://ignored']);
    stop();
    events.dispatch('deep-link://new-url', ['halvane://auth/callback?code=2']);

    expect(received).toEqual([['halvane://auth/callback?code=1']]);
    expect(events.count()).toBe(0);
    expect(host.calls).toEqual([]);
  });
});
