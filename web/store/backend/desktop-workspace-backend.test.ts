import { afterEach, describe, expect, it, vi } from 'vitest';
import type { WorkspaceChange } from './workspace-backend';
import { DesktopWorkspaceBackend, type WorkspaceDatabaseBridge } from './desktop-workspace-backend';
import { WorkspaceConflict } from './workspace-conflict';
import { rejectionOf } from '../../testing/unit/rejection-of';

// A bridge group that records what the adapter asks of it.
function recordingBridge(commitFailure?: unknown) {
  const calls: [string, ...unknown[]][] = [];
  const bridge: WorkspaceDatabaseBridge = {
    workspaceRead: async (...args) => {
      calls.push(['workspaceRead', ...args]);
      return { buckets: {}, counter: 0 };
    },
    workspaceCommit: async (...args) => {
      calls.push(['workspaceCommit', ...args]);
      if (commitFailure !== undefined) throw commitFailure;
      return { counter: 1 };
    },
    delete: async (...args) => {
      calls.push(['delete', ...args]);
      return null;
    },
  };
  return { bridge, calls };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

describe('DesktopWorkspaceBackend identity', () => {
  it.each(['w1', 'W-1_x', '_', '-', '0123456789abcdefABCDEF'])('names the database of %j "flat_v1_" and the id', (id) => {
    expect(new DesktopWorkspaceBackend(id, recordingBridge().bridge).id).toBe(`flat_v1_${id}`);
  });

  it.each(['', 'a/b', 'a.b', '../w1', 'w 1', 'w1\n', 'é', 'w\u00001', 'w1%2F'])('refuses the workspace id %j before any command runs', (id) => {
    const { bridge, calls } = recordingBridge();
    expect(() => new DesktopWorkspaceBackend(id, bridge)).toThrow(new Error('Invalid workspace database identity'));
    expect(calls).toEqual([]);
  });

  it.each<[string, Partial<WorkspaceDatabaseBridge>]>([
    ['without workspaceRead', { workspaceCommit: async () => ({ counter: 1 }), delete: async () => null }],
    ['without workspaceCommit', { workspaceRead: async () => ({ buckets: {}, counter: 0 }), delete: async () => null }],
    ['whose commands are not functions', { workspaceRead: 'x', workspaceCommit: 1 } as never],
  ])('asks for an app update over a bridge %s', (_case, bridge) => {
    expect(() => new DesktopWorkspaceBackend('w1', bridge as WorkspaceDatabaseBridge)).toThrow(
      new Error('Desktop app update required for flat workspace storage'),
    );
  });

  it('checks the identity before the bridge', () => {
    expect(() => new DesktopWorkspaceBackend('a/b', {} as WorkspaceDatabaseBridge)).toThrow('Invalid workspace database identity');
  });
});

describe('DesktopWorkspaceBackend commands', () => {
  it('reads whole buckets without keys, chosen keys of one bucket, and destroys by id', async () => {
    const { bridge, calls } = recordingBridge();
    const backend = new DesktopWorkspaceBackend('w1', bridge);
    await backend.read(['meta', 'outbox']);
    await backend.readKeys('replay', ['r1', 'r2']);
    await backend.close();
    await backend.destroy();
    expect(calls).toEqual([
      ['workspaceRead', 'flat_v1_w1', ['meta', 'outbox']],
      ['workspaceRead', 'flat_v1_w1', ['replay'], ['r1', 'r2']],
      ['delete', 'flat_v1_w1'],
    ]);
  });

  it.each([
    ['the bare text', 'workspace_conflict'],
    ['the text among other words', 'commit refused: workspace_conflict (counter moved)'],
    ['an error carrying it', new Error('native: workspace_conflict')],
  ])('turns a failed commit with %s into WorkspaceConflict', async (_case, failure) => {
    const { bridge } = recordingBridge(failure);
    const error = await rejectionOf(new DesktopWorkspaceBackend('w1', bridge).commit({ expectedCounter: 3, writes: [] }));
    expect(error).toBeInstanceOf(WorkspaceConflict);
    expect(error).toMatchObject({ name: 'WorkspaceConflict', message: 'Workspace changed during transaction', cause: failure });
  });

  it.each([
    ['an unknown bucket', 'unknown workspace bucket'],
    ['a missing key', 'missing workspace key'],
    ['a locked database', 'database is locked'],
    ['the text in other case', 'WORKSPACE_CONFLICT'],
    ['the words apart', 'workspace conflict'],
    ['a failure that is no text', { code: 'workspace_conflict' }],
  ])('passes %s on unchanged', async (_case, failure) => {
    const { bridge } = recordingBridge(failure);
    expect(await rejectionOf(new DesktopWorkspaceBackend('w1', bridge).commit({ expectedCounter: 3, writes: [] }))).toBe(failure);
  });

  it('never turns a failed read into a conflict', async () => {
    const { bridge } = recordingBridge();
    bridge.workspaceRead = async () => {
      throw 'workspace_conflict';
    };
    expect(await rejectionOf(new DesktopWorkspaceBackend('w1', bridge).read(['meta']))).toBe('workspace_conflict');
  });
});

describe('DesktopWorkspaceBackend over the page bridge', () => {
  // The transport as the host answers it: 200 with JSON, 400 with the plain text.
  function stubHost(answer: (name: string, body: unknown) => { status: number; body: string }) {
    const sent: { name: string; body: unknown }[] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const name = decodeURIComponent(url.slice('ipc://localhost/'.length));
      const body = JSON.parse(init.body as string);
      sent.push({ name, body });
      const { status, body: text } = answer(name, body);
      return new Response(text, { status });
    });
    return sent;
  }

  it('sends the native commands with their arguments', async () => {
    const sent = stubHost((name) =>
      name === 'desktop_workspace_commit'
        ? { status: 200, body: '{"counter":8}' }
        : { status: 200, body: name === 'desktop_sqlite_delete' ? 'null' : '{"buckets":{"meta":[]},"counter":7}' },
    );
    const { createDesktopWorkspaceBackend } = await import('./desktop-workspace-backend');
    const backend = await createDesktopWorkspaceBackend('w1');
    const change: WorkspaceChange = { expectedCounter: 7, writes: [{ bucket: 'meta', key: 'workspace', value: { a: 1 } }] };
    expect(await backend.read(['meta'])).toEqual({ buckets: { meta: [] }, counter: 7 });
    await backend.readKeys('outbox', ['op1']);
    expect(await backend.commit(change)).toEqual({ counter: 8 });
    await backend.destroy();
    expect(sent).toEqual([
      { name: 'desktop_workspace_read', body: { userId: 'flat_v1_w1', buckets: ['meta'], keys: null } },
      { name: 'desktop_workspace_read', body: { userId: 'flat_v1_w1', buckets: ['outbox'], keys: ['op1'] } },
      { name: 'desktop_workspace_commit', body: { userId: 'flat_v1_w1', expectedCounter: 7, writes: change.writes } },
      { name: 'desktop_sqlite_delete', body: { userId: 'flat_v1_w1' } },
    ]);
  });

  it('turns the host conflict text into WorkspaceConflict and passes other texts on', async () => {
    let text = 'workspace_conflict';
    stubHost(() => ({ status: 400, body: text }));
    // Fresh modules, so the bridge is loaded anew over this transport.
    const { createDesktopWorkspaceBackend } = await import('./desktop-workspace-backend');
    const { WorkspaceConflict: Conflict } = await import('./workspace-conflict');
    const backend = await createDesktopWorkspaceBackend('w1');
    expect(await rejectionOf(backend.commit({ expectedCounter: 0, writes: [] }))).toBeInstanceOf(Conflict);
    text = 'unknown workspace bucket';
    expect(await rejectionOf(backend.commit({ expectedCounter: 0, writes: [] }))).toBe('unknown workspace bucket');
  });
});

describe('DesktopWorkspaceBackend fileState', () => {
  it.each<[string, () => Promise<Record<string, unknown>[]>, string]>([
    ['a database with its tables', async () => [{ n: 2 }], 'present'],
    ['a file of zero bytes', async () => [{ n: 0 }], 'empty'],
    ['no file', async () => Promise.reject('unable to open database file: /home/ada/.local/share/com.halvane.desktop/sqlite/kest_flat_v1_w1.db'), 'missing'],
    ['a lock another connection holds', async () => Promise.reject('database is locked'), 'present'],
    ['a damaged file', async () => Promise.reject('file is not a database'), 'present'],
  ])('answers %s as %s, through the read-only command alone', async (_case, answer, state) => {
    const { bridge, calls } = recordingBridge();
    const asked: unknown[] = [];
    const backend = new DesktopWorkspaceBackend('w1', {
      ...bridge,
      readExisting: async (...args) => {
        asked.push(args);
        return answer();
      },
    });
    expect(await backend.fileState()).toBe(state);
    expect(asked).toEqual([['flat_v1_w1', 'SELECT count(*) AS n FROM sqlite_master']]);
    expect(calls).toEqual([]);
  });
});
