// Page script reaches the real command router through the transport.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp } from './harness.mjs';

let app;
test.before(async () => {
  app = await launchApp();
});
test.after(() => app?.quit());

test('unknown names are not found, whole names only', async () => {
  for (const name of ['Desktop_sqlite_all', 'desktop_sqlite_all ', 'sqlite_all', '', 'nope']) {
    const answer = await app.invoke(name, {});
    assert.deepEqual(answer, { ok: false, status: 400, error: `Command ${name} not found` }, JSON.stringify(name));
  }
});

test('argument errors name the first argument that cannot be taken', async () => {
  const cases = [
    ['desktop_sqlite_all', {}, 'invalid args `userId` for command `desktop_sqlite_all`: command desktop_sqlite_all missing required key userId'],
    [
      'desktop_sqlite_all',
      { userId: 'a', sql: 'select 1' },
      'invalid args `args` for command `desktop_sqlite_all`: command desktop_sqlite_all missing required key args',
    ],
    [
      'desktop_workspace_read',
      { userId: 'a', buckets: ['meta'], keys: 'k' },
      'invalid args `keys` for command `desktop_workspace_read`: invalid type: string "k", expected a sequence',
    ],
    [
      'desktop_workspace_commit',
      { userId: 'a', expectedCounter: 1.5, writes: [] },
      'invalid args `expectedCounter` for command `desktop_workspace_commit`: invalid type: floating point `1.5`, expected i64',
    ],
    ['credential_set', { key: 7, value: 'v' }, 'invalid args `key` for command `credential_set`: invalid type: integer `7`, expected a string'],
  ];
  for (const [name, args, error] of cases) {
    assert.deepEqual(await app.invoke(name, args), { ok: false, status: 400, error });
  }
});

test('extra keys are ignored', async () => {
  const answer = await app.invoke('desktop_sqlite_exec', { userId: 'e2e', sql: 'select 1', unused: [1, 2] });
  assert.ok(!String(answer.error ?? '').startsWith('invalid args'), JSON.stringify(answer));
});

test('a bytes payload to set_app_icon fails on its id argument', async () => {
  const answer = await app.invokeBytes('set_app_icon', [1, 2, 3]);
  assert.deepEqual(answer, {
    ok: false,
    status: 400,
    error: 'invalid args `id` for command `set_app_icon`: command set_app_icon expected a value for key id but the IPC call used a bytes payload',
  });
});

test('plug-in commands outside the capabilities are refused', async () => {
  for (const name of ['plugin:window|set_title', 'plugin:dialog|open', 'plugin:process|exit', 'plugin:window-state|save_window_state']) {
    assert.deepEqual(await app.invoke(name, {}), { ok: false, status: 400, error: `Command ${name} not allowed by ACL` });
  }
});
