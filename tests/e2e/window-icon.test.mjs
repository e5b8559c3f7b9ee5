// The window icon and the favicon following the open workspace's logo, read
// where the user sees them: the icon from the X server (_NET_WM_ICON), the
// favicon from the page's head. The logos' PNGs are decoded and scaled by an
// independent decoder (GdkPixbuf from python3) to tell which one the window shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, waitFor } from './harness.mjs';
import { DEFAULT_ICON_PNG, LOGO_IDS, nearestLogo, pixbufPython, scaledPngs, windowIcon } from './window-icon.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const skip = pixbufPython === undefined && 'no python3 with GObject introspection (GdkPixbuf) to decode the logos';
const ICON_SIZES = [256, 128, 64, 48, 32, 16];
const WAIT = { timeout: 15_000, interval: 100 };

// What logoImage gives: the logo's SVG file as a data URL.
const logoImage = (id) => `data:image/svg+xml,${encodeURIComponent(readFileSync(join(here, '../../web/settings/logos', `${id}.svg`), 'utf8'))}`;

const headLinks = (app) => app.execute('return [...document.head.querySelectorAll("link")].map((link) => link.outerHTML)');
const faviconLinks = (app) =>
  app.execute(`return [...document.head.querySelectorAll('link')]
    .filter((link) => link.rel.split(/\\s+/).some((keyword) => keyword.toLowerCase() === 'icon'))
    .map((link) => ({ href: link.getAttribute('href'), type: link.getAttribute('type') }))`);

// A local workspace on this device, made the catalog's active one: the app opens it at the next load.
async function seedLocalWorkspace(app, workspaceId, settingsRow) {
  await app.executeAsync(
    `const [workspaceId, row] = arguments;
     const session = await window.__HALVANE_TEST__.engineSession();
     await session.seedWorkspace(workspaceId, { intent: 'off', initialized: true, records: row === null ? {} : { ['user_settings/' + row.id]: row } });
     const now = new Date().toISOString();
     localStorage.setItem('kest:flat-v1:workspaces', JSON.stringify({
       version: 1,
       active: workspaceId,
       workspaces: { [workspaceId]: { name: 'Logo test', vault: { syncIntent: 'off' }, initialization: { state: 'ready', operationId: 'op-' + workspaceId, startedAt: now }, lastUsedAt: now } },
     }));`,
    workspaceId,
    settingsRow,
  );
}

async function openSeededWorkspace(app, workspaceId, settingsRow) {
  await seedLocalWorkspace(app, workspaceId, settingsRow);
  await app.reload();
  await app.element('.workspace-screen');
}

// The window shows one of the eight: every size opaque, at the sizes the host hands over.
function logoShown() {
  const images = windowIcon();
  if (images.length !== ICON_SIZES.length) return null;
  return nearestLogo(images).nearest;
}

async function waitForLogo(app, id) {
  await waitFor(async () => logoShown() === id, { ...WAIT, what: `the window icon to show ${id}` });
  await waitFor(async () => JSON.stringify(await faviconLinks(app)) === JSON.stringify([{ href: logoImage(id), type: 'image/svg+xml' }]), {
    ...WAIT,
    what: `the favicon to show ${id}`,
  });
}

test('the window icon and the favicon follow the workspace logo, and return to the default', { skip }, async () => {
  const app = await launchApp();
  try {
    // Before any workspace: the configuration's 32 x 32 default.
    const atStart = windowIcon();
    assert.deepEqual(
      atStart.map(({ width, height }) => [width, height]),
      [[32, 32]],
    );
    assert.ok(atStart[0].rgba.equals(scaledPngs([DEFAULT_ICON_PNG], 32)[0].rgba), 'the default icon is icons/32x32.png');
    const headAtStart = await headLinks(app);

    await openSeededWorkspace(app, 'logo-follow', { id: 'settings', logo: 'logo-8' });
    await waitForLogo(app, 'logo-8');
    const shown = windowIcon();
    assert.deepEqual(
      shown.map(({ width }) => width),
      ICON_SIZES,
    );
    for (const image of shown) {
      for (let alpha = 3; alpha < image.rgba.length; alpha += 4) assert.equal(image.rgba[alpha], 255, `opaque at ${image.width}`);
    }
    const { distances } = nearestLogo(shown);
    for (const id of LOGO_IDS.filter((other) => other !== 'logo-8')) assert.ok(distances[id] > 4 * distances['logo-8'], JSON.stringify(distances));

    // Three quick choices in the chooser, as a user makes them.
    await app.click('.workspace-screen__settings');
    await app.element('input[name="workspace-logo"][value="logo-8"]:checked');
    await app.screenshot('window-icon-chooser');
    for (const id of ['logo-4', 'logo-12', 'logo-6']) await app.click(`input[name="workspace-logo"][value="${id}"]`);
    await waitForLogo(app, 'logo-6');
    await app.element('input[name="workspace-logo"][value="logo-6"]:checked');
    await app.screenshot('window-icon-changed');

    // An id in another letter case is refused and changes nothing.
    const before = windowIcon();
    const refused = await app.invoke('set_app_icon', { id: 'LOGO-5' });
    assert.deepEqual(refused, { ok: false, status: 400, error: 'unknown app icon: LOGO-5' });
    assert.deepEqual(windowIcon(), before);
    assert.equal(logoShown(), 'logo-6');

    // Back to the workspace's own view: the logo stays, the keyboard is on the button that opened the settings.
    await app.click('.settings-screen__back');
    await app.element('.actions');
    assert.equal(await app.execute('return document.activeElement.textContent'), 'Settings');
    await app.screenshot('window-icon-workspace');
    assert.equal(logoShown(), 'logo-6');

    // Leaving the workspace screen: the default logo, the head's links as they were, followed only by
    // the script and style links of the parts loaded lazily since.
    await app.click('.workspace-screen__switch');
    await app.element('.entry-screen');
    await waitFor(async () => logoShown() === 'logo-5', { ...WAIT, what: 'the window icon to show logo-5' });
    const headAtEnd = await headLinks(app);
    assert.deepEqual(headAtEnd.slice(0, headAtStart.length), headAtStart);
    for (const link of headAtEnd.slice(headAtStart.length)) {
      assert.match(link, /^<link rel="(modulepreload|stylesheet)"[^>]* href="app:\/\/localhost\/assets\/[^"]+\.(js|css)">$/);
    }
  } finally {
    await app.quit();
  }
});

test('a stored logo outside the eight shows logo-5 in both places', { skip }, async () => {
  const app = await launchApp();
  try {
    await openSeededWorkspace(app, 'logo-unknown', { id: 'settings', logo: 'LOGO-8' });
    await waitForLogo(app, 'logo-5');
  } finally {
    await app.quit();
  }
});
