// The main window's capabilities: which plug-in commands pass the gate, the
// opener's scope, the link-click script and the theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { APP_VERSION, freshHome, launchApp, sleep, waitFor } from './harness.mjs';

const paths = freshHome();
const openerLog = join(paths.home, 'opened.txt');
let app;
test.before(async () => {
  app = await launchApp({ paths, args: [`--halvane-test-opener-log=${openerLog}`] });
});
test.after(() => app?.quit());

const opened = () => (existsSync(openerLog) ? readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : []);

test('granted commands pass the gate', async () => {
  assert.deepEqual(await app.invoke('plugin:app|version'), { ok: true, status: 200, value: APP_VERSION });
  assert.deepEqual(await app.invoke('plugin:app|name'), { ok: true, status: 200, value: 'Halvane' });
  assert.deepEqual(await app.invoke('plugin:app|identifier'), { ok: true, status: 200, value: 'com.halvane.desktop' });
  assert.deepEqual(await app.invoke('plugin:app|bundle_type'), { ok: true, status: 200, value: null });
  assert.deepEqual(await app.invoke('plugin:window|set_focus'), { ok: true, status: 200, value: null });
  assert.deepEqual(await app.invoke('plugin:window|title'), { ok: true, status: 200, value: 'Halvane' });
  assert.equal(typeof (await app.invoke('plugin:event|listen', { event: 'x', handler: 1 })).value, 'number');
  // Granted but without a handler in this shell: past the gate, then not found.
  assert.deepEqual(await app.invoke('plugin:menu|new'), { ok: false, status: 400, error: 'Command plugin:menu|new not found' });
});

test('commands outside the grants are refused with the ACL text', async () => {
  const refused = [
    'plugin:window|set_title',
    'plugin:window|close',
    'plugin:window|create',
    'plugin:dialog|open',
    'plugin:dialog|message',
    'plugin:process|exit',
    'plugin:window-state|save_window_state',
    'plugin:window-state|restore_state',
    'plugin:window-state|filename',
    'plugin:deep-link|register',
    'plugin:deep-link|unregister',
    'plugin:deep-link|is_registered',
    'plugin:opener|open_path',
    'plugin:opener|reveal_item_in_dir',
    'plugin:updater|nope',
    'plugin:nothing|at_all',
    'plugin:',
  ];
  for (const name of refused) {
    assert.deepEqual(await app.invoke(name, {}), { ok: false, status: 400, error: `Command ${name} not allowed by ACL` }, name);
  }
});

test('open_url opens only addresses inside its scope', async () => {
  const allowed = ['https://example.com/a?b=1', 'https://anything.test', 'http://localhost:8080/x'];
  const refused = [
    'http://127.0.0.1:8080/',
    'http://localhost/',
    'http://example.com/',
    'mailto:me@example.com',
    'tel:+4912345',
    'http://localhost:@other.example/',
    'file:///etc/passwd',
  ];
  for (const url of allowed) {
    assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), { ok: true, status: 200, value: null }, url);
  }
  for (const url of refused) {
    assert.deepEqual(await app.invoke('plugin:opener|open_url', { url }), { ok: false, status: 400, error: `Not allowed to open url ${url}` }, url);
  }
  assert.deepEqual(opened(), allowed);
});

test('a click on a target="_blank" link asks open_url and leaves the page', async () => {
  const before = opened().length;
  await app.execute(`
    const link = document.createElement('a');
    link.href = 'https://example.com/help'; link.target = '_blank'; link.textContent = 'help'; link.id = 'outside';
    document.body.append(link);
    const mail = document.createElement('a');
    mail.href = 'mailto:me@example.com'; mail.target = '_blank'; mail.id = 'mail';
    document.body.append(mail);
    link.click(); mail.click();`);
  await waitFor(() => opened().length > before, { what: 'the link to be opened' });
  await sleep(200);
  assert.deepEqual(opened().slice(before), ['https://example.com/help']);
  assert.equal(await app.url(), 'app://localhost/index.html');
});

test('set_theme reaches the page as prefers-color-scheme', async () => {
  const scheme = () => app.execute(`return matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'`);
  for (const value of ['dark', 'light', 'dark', null]) {
    assert.deepEqual(await app.invoke('plugin:window|set_theme', { value }), { ok: true, status: 200, value: null });
    const expected = value ?? 'light';
    await waitFor(async () => (await scheme()) === expected, { what: `prefers-color-scheme ${expected}` });
    assert.equal((await app.invoke('plugin:window|theme')).value, expected);
  }
});

test('native commands need no grant', async () => {
  const answer = await app.invoke('desktop_sqlite_exec', { userId: 'gate', sql: 'select 1' });
  assert.ok(!String(answer.error ?? '').includes('not allowed by ACL'), JSON.stringify(answer));
});

test('the save dialog answers the test script and remembers nothing on cancel', async () => {
  const answers = join(paths.home, 'dialog.txt');
  writeFileSync(answers, `${join(paths.home, 'chosen.json')}\ncancel\n`);
  await app.quit(); // one WebDriver session at a time
  const second = await launchApp({ args: [`--halvane-test-dialog-answers=${answers}`] });
  try {
    const options = { options: { defaultPath: 'export.json', filters: [{ name: 'JSON', extensions: ['json'] }] } };
    assert.deepEqual(await second.invoke('plugin:dialog|save', options), { ok: true, status: 200, value: join(paths.home, 'chosen.json') });
    assert.deepEqual(await second.invoke('plugin:dialog|save', options), { ok: true, status: 200, value: null });
  } finally {
    await second.quit();
  }
});
