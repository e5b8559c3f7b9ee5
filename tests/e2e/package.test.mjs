// `make package` on the test build, into a temporary folder: the .deb's
// control data, and its executable, started from the unpacked package,
// knows it came in a Debian package.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { APP_VERSION, BINARY, launchApp } from './harness.mjs';

// build-test/src/halvane_desktop → build-test
const BUILD = dirname(dirname(BINARY));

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

    const root = join(out, 'root');
    execFileSync('dpkg-deb', ['-x', join(out, deb), root]);
    const app = await launchApp({ binary: join(root, 'usr/bin/halvane_desktop') });
    try {
      assert.deepEqual(await app.invoke('plugin:app|bundle_type'), { ok: true, status: 200, value: 'deb' });
    } finally {
      await app.close();
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});
