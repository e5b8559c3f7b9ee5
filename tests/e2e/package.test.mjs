// `make package` on the test build, into a temporary folder: the .deb's
// control data, its launcher (the desktop entry, its icon and the executable
// it names, all in the unpacked package), the byte channel's extension in
// the program's library folder, and its executable, started from the
// unpacked package, knows it came in a Debian package and loads that
// extension; the .rpm carries the same launcher and extension. Both carry
// the install program and its polkit action, and pass lintian and rpmlint
// but for the findings docs/build-settings.md explains.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_VERSION, BINARY, launchApp } from './harness.mjs';

// build-test/src/halvane_desktop → build-test
const BUILD = dirname(dirname(BINARY));
const LAUNCHER = 'usr/share/applications/halvane-desktop.desktop';
const ICON_SIZES = ['32x32', '128x128', '256x256'];
const EXTENSION = 'usr/lib/halvane-desktop/web-extension/libhalvane-web-extension.so';
const INSTALL_PROGRAM = 'usr/libexec/halvane-desktop/halvane-install-update';
const POLKIT_ACTION = 'com.halvane.desktop.install-update';
const POLICY = `usr/share/polkit-1/actions/${POLKIT_ACTION}.policy`;
const DOCS = ['usr/share/doc/halvane-desktop/copyright', 'usr/share/doc/halvane-desktop/changelog.gz', 'usr/share/man/man1/halvane_desktop.1.gz'];
const RPMLINT_CONFIG = join(dirname(fileURLToPath(import.meta.url)), 'rpmlint.toml');

// The tool's findings ("E:" and "W:" lines), or null where it is not installed.
function findings(tool, args) {
  if (!existsSync(`/usr/bin/${tool}`)) return null;
  let output;
  try {
    output = execFileSync(tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    // Both end with a status other than 0 when they report an error.
    output = `${error.stdout}`;
  }
  return output
    .split('\n')
    .filter((line) => /(^|: )[EW]: /.test(line))
    .map((line) => line.replace(/^[^:]*: /, '').trim())
    .sort();
}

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
    assert.match(field('Description'), /^Personal planning app for the Linux desktop\n Halvane keeps workspaces/);
    const depends = field('Depends')
      .split(/,\s*/)
      .map((entry) => entry.split(' ')[0]);
    for (const needed of ['desktop-file-utils', 'xdg-utils', 'glib-networking', 'libwebkit2gtk-4.1-0', 'libsoup-3.0-0', 'libsodium23']) {
      assert.ok(depends.includes(needed), `Depends names ${needed}: ${depends}`);
    }
    const info = execFileSync('dpkg-deb', ['-I', join(out, deb)], { encoding: 'utf8' });
    assert.match(info, /Maintainer: /);

    const listed = execFileSync('dpkg-deb', ['-c', join(out, deb)], { encoding: 'utf8' });
    for (const needed of [LAUNCHER, EXTENSION, INSTALL_PROGRAM, POLICY, ...DOCS]) {
      assert.ok(listed.includes(` ./${needed}\n`), `the .deb lists ${needed}`);
    }
    assert.match(listed, /^-rwxr-xr-x root\/root .* \.\/usr\/libexec\/halvane-desktop\/halvane-install-update$/m);
    execFileSync('dpkg-deb', ['-e', join(out, deb), join(out, 'control')]);
    assert.deepEqual(readdirSync(join(out, 'control')).sort(), ['control', 'md5sums'], 'no maintainer scripts (no ldconfig)');
    const lintian = findings('lintian', [join(out, deb)]);
    if (lintian) assert.deepEqual(lintian, [], 'lintian finds nothing');

    const root = join(out, 'root');
    execFileSync('dpkg-deb', ['-x', join(out, deb), root]);
    const policy = readFileSync(join(root, POLICY), 'utf8');
    assert.match(policy, new RegExp(`<action id="${POLKIT_ACTION.replaceAll('.', '\\.')}">`));
    assert.match(
      policy,
      /<annotate key="org\.freedesktop\.policykit\.exec\.path">\/usr\/libexec\/halvane-desktop\/halvane-install-update<\/annotate>/,
    );
    assert.match(
      policy,
      /<message>[^<]*Halvane[^<]*\$\(command_line\)<\/message>/,
      'the message names the program and, by its arguments, the version',
    );
    if (existsSync('/usr/bin/xmllint')) execFileSync('xmllint', ['--noout', join(root, POLICY)]);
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

test(
  'the .rpm carries the same launcher, extension and install program, and owns only its own folders',
  { skip: !existsSync('/usr/bin/rpmbuild') && 'no rpmbuild' },
  () => {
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
        `/${INSTALL_PROGRAM}`,
        `/${POLICY}`,
        ...DOCS.map((doc) => `/${doc}`),
        '/usr/bin/halvane_desktop',
        ...ICON_SIZES.map((size) => `/usr/share/icons/hicolor/${size}/apps/halvane-desktop.png`),
      ]) {
        assert.ok(files.includes(needed), `the .rpm lists ${needed}`);
      }
      for (const standard of [
        '/usr/share/icons',
        '/usr/share/icons/hicolor',
        '/usr/share/applications',
        '/usr/libexec',
        '/usr/share/polkit-1/actions',
      ]) {
        assert.ok(!files.includes(standard), `the .rpm does not own ${standard}`);
      }
      const info = execFileSync('rpm', ['-qip', join(out, rpm)], { encoding: 'utf8' });
      assert.doesNotMatch(info, /CPack/, 'a description of its own');
      assert.match(info, /^License\s*: LicenseRef-All-rights-reserved$/m);
      assert.match(info, /^Packager\s*: \S/m);
      assert.match(info, /^URL\s*: \S/m);
      // What remains, each explained in docs/build-settings.md.
      const rpmlint = findings('rpmlint', ['-c', RPMLINT_CONFIG, join(out, rpm)]);
      if (rpmlint) {
        assert.deepEqual(rpmlint, [
          'E: no-signature',
          'W: invalid-license LicenseRef-All-rights-reserved',
          'W: no-manual-page-for-binary halvane_desktop',
        ]);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  },
);
