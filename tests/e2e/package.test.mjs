// `make package` on the test build, into a temporary folder: the .deb's
// control data, its launcher (the desktop entry, its icon and the executable
// it names, all in the unpacked package), the byte channel's extension in
// the program's library folder, and its executable, started from the
// unpacked package, knows it came in a Debian package and loads that
// extension; the .rpm carries the same launcher and extension.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { APP_VERSION, BINARY, launchApp } from './harness.mjs';

// build-test/src/halvane_desktop → build-test
const BUILD = dirname(dirname(BINARY));
const LAUNCHER = 'usr/share/applications/halvane-desktop.desktop';
const ICON_SIZES = ['32x32', '128x128', '256x256'];
const EXTENSION = 'usr/lib/halvane-desktop/libhalvane-web-extension.so';

// The keys of the entry's one group.
function desktopEntry(file) {
  const [group, ...lines] = readFileSync(file, 'utf8').trim().split('\n');
  assert.equal(group, '[Desktop Entry]');
  return Object.fromEntries(lines.map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]));
}

test('the .deb names itself and its dependencies, and its executable answers bundle_type "deb"', async () => {
  const out = mkdtempSync(join(tmpdir(), 'halvane-package-'));
  try {
    execFileSync('cpack', ['-G', 'DEB', '-B', out], { cwd: BUILD, stdio: 'ignore' });
    const deb = readdirSync(out).find((name) => name.endsWith('.deb'));
    assert.equal(deb, `halvane-desktop_${APP_VERSION}_amd64.deb`);
    const field = (name) => execFileSync('dpkg-deb', ['-f', join(out, deb), name], { encoding: 'utf8' }).trim();
    assert.equal(field('Package'), 'halvane-desktop');
    assert.equal(field('Version'), APP_VERSION);
    assert.match(field('Description'), /^Halvane for the desktop/);
    const depends = field('Depends')
      .split(/,\s*/)
      .map((entry) => entry.split(' ')[0]);
    for (const needed of ['desktop-file-utils', 'xdg-utils', 'glib-networking', 'libwebkit2gtk-4.1-0', 'libsoup-3.0-0', 'libsodium23']) {
      assert.ok(depends.includes(needed), `Depends names ${needed}: ${depends}`);
    }
    const info = execFileSync('dpkg-deb', ['-I', join(out, deb)], { encoding: 'utf8' });
    assert.match(info, /Maintainer: /);

    const listed = execFileSync('dpkg-deb', ['-c', join(out, deb)], { encoding: 'utf8' });
    for (const needed of [LAUNCHER, EXTENSION]) assert.ok(listed.includes(` ./${needed}\n`), `the .deb lists ${needed}`);

    const root = join(out, 'root');
    execFileSync('dpkg-deb', ['-x', join(out, deb), root]);
    execFileSync('desktop-file-validate', [join(root, LAUNCHER)]);
    const entry = desktopEntry(join(root, LAUNCHER));
    assert.deepEqual(entry, {
      Type: 'Application',
      Name: 'Halvane',
      Exec: '/usr/bin/halvane_desktop',
      Icon: 'halvane-desktop',
      Terminal: 'false',
    });
    accessSync(join(root, entry.Exec), constants.X_OK);
    for (const size of ICON_SIZES) {
      assert.ok(existsSync(join(root, `usr/share/icons/hicolor/${size}/apps/${entry.Icon}.png`)), `the ${size} icon`);
    }
    const app = await launchApp({ binary: join(root, 'usr/bin/halvane_desktop') });
    try {
      assert.deepEqual(await app.invoke('plugin:app|bundle_type'), { ok: true, status: 200, value: 'deb' });
      const trace = await app.execute('return window.__kestBoot().current');
      assert.deepEqual(trace.find((record) => record.step === 'bytes:channel')?.detail, { ready: true }, 'the packaged extension is loaded');
    } finally {
      await app.close();
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('the .rpm carries the same launcher and extension', { skip: !existsSync('/usr/bin/rpmbuild') && 'no rpmbuild' }, () => {
  const out = mkdtempSync(join(tmpdir(), 'halvane-package-'));
  try {
    execFileSync('cpack', ['-G', 'RPM', '-B', out], { cwd: BUILD, stdio: 'ignore' });
    const rpm = readdirSync(out).find((name) => name.endsWith('.rpm'));
    assert.ok(rpm, 'an .rpm was built');
    const files = execFileSync('rpm', ['-qlp', join(out, rpm)], { encoding: 'utf8' })
      .trim()
      .split('\n');
    for (const needed of [
      `/${LAUNCHER}`,
      `/${EXTENSION}`,
      '/usr/bin/halvane_desktop',
      ...ICON_SIZES.map((size) => `/usr/share/icons/hicolor/${size}/apps/halvane-desktop.png`),
    ]) {
      assert.ok(files.includes(needed), `the .rpm lists ${needed}`);
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
