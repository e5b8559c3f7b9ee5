// Start-up of the real binary: the window on the embedded page, its geometry
// kept across runs, and every start-up failure ending with status 101.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, launchApp, runBinary, withApp, PAGE_ORIGIN } from './harness.mjs';

test(
  'opens the window "main" on index.html with the configured size',
  withApp(async (app) => {
    assert.equal(await app.url(), `${PAGE_ORIGIN}/index.html`);
    assert.equal(await app.execute('return document.title'), 'Halvane');
    assert.equal(await app.execute('return document.getElementById("root") !== null'), true);
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [1280, 800]);
  }),
);

test(
  'the window cannot be made smaller than 900 x 600',
  withApp(async (app) => {
    const rect = await app.setWindowRect({ width: 400, height: 300 });
    assert.ok(rect.width >= 900 && rect.height >= 600, JSON.stringify(rect));
  }),
);

test('closing the window exits 0 and the next start restores its geometry', async () => {
  const paths = freshHome();
  const first = await launchApp({ paths });
  await first.setWindowRect({ x: 40, y: 30, width: 1000, height: 700 });
  assert.equal(await first.close(), 0);

  const file = join(paths.config, 'com.halvane.desktop', '.window-state.json');
  assert.ok(existsSync(file), 'the window state file exists');
  const text = readFileSync(file, 'utf8');
  const saved = JSON.parse(text).main;
  assert.deepEqual(Object.keys(saved), ['width', 'height', 'x', 'y', 'prev_x', 'prev_y', 'maximized', 'visible', 'decorated', 'fullscreen']);
  assert.deepEqual([saved.width, saved.height], [1000, 700]);
  assert.match(text, /^\{\n {2}"main": \{\n {4}"width": 1000,/);

  const second = await launchApp({ paths });
  const rect = await second.windowRect();
  assert.deepEqual([rect.width, rect.height], [1000, 700]);
  assert.equal(await second.close(), 0);
});

const failures = [
  ['config-thread', /^unable to create thread with 8MiB stack: /],
  ['config', /^the generated application context failed during creation: /],
  ['build', /^error while running the desktop application: /],
  ['setup', /^Failed to setup app: /],
];
for (const [step, message] of failures) {
  test(`a failure at start-up step "${step}" exits 101 with its message`, async () => {
    const result = await runBinary([`--halvane-test-fail=${step}`]);
    assert.equal(result.status, 101, result.stderr);
    assert.ok(
      result.lines.some((line) => message.test(line)),
      result.stderr,
    );
  });
}

test('without a display the start-up fails with status 101', async () => {
  const result = await runBinary([], { env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  assert.equal(result.status, 101, result.stderr);
  assert.ok(
    result.lines.some((line) => line.startsWith('error while running the desktop application: ')),
    result.stderr,
  );
});
