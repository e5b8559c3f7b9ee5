// The page runs under its policy and stays on the page origin.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { BINARY, launchApp, sleep, waitFor, PAGE_ORIGIN, SERVICE_ORIGIN } from './harness.mjs';
import { startService } from '../service/server.mjs';

let app;
let service;
test.before(async () => {
  service = await startService();
  app = await launchApp();
});
test.after(async () => {
  await app?.quit();
  await service?.close();
});

test('an inline script is blocked by the policy', async () => {
  const result = await app.executeAsync(`
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.append(script);
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { ran: window.__inlineRan === true, seen };`);
  assert.equal(result.ran, false);
  assert.ok(
    result.seen.some((d) => d.startsWith('script-src')),
    JSON.stringify(result.seen),
  );
});

test('a fetch to another origin is blocked and the service origin is reachable', async () => {
  const result = await app.executeAsync(
    `
    const [service] = arguments;
    const outcome = async (url) => { try { const r = await fetch(url); return await r.json(); } catch (e) { return 'blocked: ' + e.name; } };
    return { other: await outcome('http://127.0.0.2:9/x'), service: await outcome(service + '/health') };`,
    SERVICE_ORIGIN,
  );
  assert.match(String(result.other), /^blocked/);
  assert.deepEqual(result.service, { ok: true });
  assert.ok(service.requests.some((r) => r.path === '/health'));
});

test('the served policy has every directive and one hash per served script', async () => {
  // The page may not fetch its own files (connect-src names only the command
  // channel and the service), so the policy is read from a violation report
  // and the scripts from the build output that was embedded.
  const result = await app.executeAsync(`
    const seen = new Promise((resolve) => document.addEventListener('securitypolicyviolation', (e) => resolve(e.originalPolicy), { once: true }));
    const script = document.createElement('script');
    script.textContent = '1';
    document.head.append(script);
    return { policy: await seen, scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')) };`);
  const directives = Object.fromEntries(
    result.policy.split('; ').map((d) => {
      const [name, ...sources] = d.split(' ');
      return [name, sources];
    }),
  );
  assert.deepEqual(Object.keys(directives).sort(), [
    'base-uri',
    'connect-src',
    'default-src',
    'font-src',
    'form-action',
    'frame-src',
    'img-src',
    'object-src',
    'script-src',
    'script-src-attr',
    'style-src',
  ]);
  const built = join(dirname(BINARY), '..', 'dist-desktop');
  const scripts = readdirSync(join(built, 'assets')).filter((f) => f.endsWith('.js'));
  const hashes = directives['script-src'].filter((s) => s.startsWith("'sha256-"));
  assert.equal(hashes.length, scripts.length);
  for (const file of scripts) {
    const digest = createHash('sha256')
      .update(readFileSync(join(built, 'assets', file)))
      .digest('base64');
    assert.ok(hashes.includes(`'sha256-${digest}'`), file);
  }
  assert.ok(
    result.scripts.every((src) => scripts.includes(src.replace('/assets/', ''))),
    JSON.stringify(result.scripts),
  );
  assert.ok(directives['connect-src'].includes(SERVICE_ORIGIN));
  assert.deepEqual(directives['script-src-attr'], ["'none'"]);
});

test('a navigation of the main frame to another origin is refused and the page stays', async () => {
  await app.execute(`window.__marker = 'still here'; location.href = 'https://example.com/';`);
  await sleep(500);
  assert.equal(await app.url(), `${PAGE_ORIGIN}/index.html`);
  assert.equal(await app.execute('return window.__marker'), 'still here');
  await app.execute(`window.open('https://example.com/', '_blank');`);
  await sleep(300);
  assert.equal(await app.execute('return window.__marker'), 'still here');
});

test('an unknown path is answered with the start page', async () => {
  await app.execute(`location.href = '/no/such/page';`);
  await waitFor(async () => (await app.url()) === `${PAGE_ORIGIN}/no/such/page` && (await app.execute('return document.readyState')) === 'complete', {
    what: 'the page to load',
  });
  assert.equal(await app.execute('return document.getElementById("root") !== null'), true);
});
