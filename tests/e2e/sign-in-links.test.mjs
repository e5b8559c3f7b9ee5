// Sign-in links in the real app against the service stub (tokens in
// `metadata`, each link spent once; expired and unconfirmed links are made by
// the stub's own functions). Links arrive as a launch's one argument: a first
// launch keeps it as the current link, a second launch (`runBinary`, same
// folders) hands it to the running window. A redeemed link becomes a pending
// sign-in, the window reloads and start-up takes it over; the link the host
// still holds as current is not redeemed again. Refusals say why in the
// toast; the service's pages are checked by address and target (the stub's
// origin is outside the opener's scope). No token shows up in the boot
// trace, session storage or the process's output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, launchApp, runBinary, sleep, waitFor } from './harness.mjs';
import { assertNoSecret, nativeStore, pageTraces, recordEntries, secretParts, writeRecord } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const TOKEN_KEY = 'halvane.auth.token';
const PROFILE_KEY = 'halvane.auth.profile';
const PENDING_KEY = 'halvane.auth.pending';
const REDEEM = 'POST /api/rpc/run sign_in_with_magic_link';
// How long the stub holds a redemption, so that the working toast can be seen.
const HELD_REDEMPTION_MS = 2_500;
// After the reload: time for the listener to look at the current link again (it must not redeem it).
const SETTLE_MS = 1_500;

const TEXTS = {
  expired: 'This link has expired. Ask for a new one.',
  spent: 'This link has already been used. Ask for a new one.',
  'wrong-account': 'This link is for a different account from the one signed in here. Sign out first, then open the link again.',
  'spent-on-other-account':
    'This link was for a different account from the one signed in here, so nothing changed. Opening it used it up, so ask for a new one if you need it.',
  unusable: "This sign-in link can't be used. Ask for a new one.",
  unreachable: "Couldn't reach Halvane to sign in. Check your connection, then open the link again.",
  unconfirmed: 'Confirm your email first. We have sent you a new link.',
  'already-signed-in': "You're already signed in to this account.",
};
const WORKING = 'Signing in with your link\u2026';

const service = useServiceStub({ emptyRecord: true });

const linkOf = (token) => `halvane://auth?token=${encodeURIComponent(token)}`;
const pageAction = (path) => `${service.origin}${path}?origin=desktop`;
const redemptions = () => service.requestsTo(REDEEM).length;

// The toast as the user sees it, or null.
const toastOf = (app) =>
  app.execute(`const box = document.getElementById('sign-in-link-toast');
    if (!box) return null;
    const action = document.getElementById('sign-in-link-toast-action');
    return {
      role: box.getAttribute('role'),
      message: document.getElementById('sign-in-link-toast-message').textContent,
      action: action && { href: action.getAttribute('href'), target: action.getAttribute('target'), label: action.textContent },
      dismiss: document.getElementById('sign-in-link-toast-dismiss') !== null,
    };`);

async function toastSaying(app, message) {
  return waitFor(
    async () => {
      const toast = await toastOf(app);
      return toast?.message === message ? toast : null;
    },
    { what: `the toast "${message}"` },
  );
}

// Every test starts without workspaces, so the gate decides for the entry screen; links are redeemed from then on.
const gateDecided = (app) =>
  waitFor(() => app.execute(`return document.querySelector('.entry-screen') !== null;`), { what: 'the entry gate to show the entry screen' });

async function started(options) {
  const app = await launchApp(options);
  await nativeStore(app);
  return app;
}

// A mark in the page that a reload takes away.
const markPage = (app) => app.execute('window.__beforeReload = true;');
const reloaded = (app) =>
  waitFor(
    async () =>
      await app.execute('return document.readyState === "complete" && window.__beforeReload === undefined && Boolean(window.__HALVANE_TEST__);'),
    {
      what: 'the window to reload',
    },
  );

// The sign-in start-up took over: the link's session in the keyring, no pending sign-in left.
async function takenOver(account) {
  const entries = await waitFor(
    () => {
      const record = recordEntries();
      return record[TOKEN_KEY] !== undefined && record[PENDING_KEY] === undefined ? record : null;
    },
    { what: 'the sign-in taken over', timeout: 15_000 },
  );
  assert.equal(service.tokenState(entries[TOKEN_KEY]), 'valid');
  assert.equal(JSON.parse(Buffer.from(entries[TOKEN_KEY].split('.')[1], 'base64url').toString()).sub, `id=${account.id}`);
  assert.deepEqual(JSON.parse(entries[PROFILE_KEY]), { id: account.id, email: account.email, platformRole: 'member' });
  return entries;
}

// The link steps of the load before the reload.
async function linkStepsBeforeReload(app) {
  const { traces } = await pageTraces(app);
  return traces.previous.filter((record) => record.step.startsWith('signInLink.')).map(({ step, detail }) => ({ step, detail }));
}

// What the page keeps where a token must never be: its boot trace and session storage (read while it runs).
async function pageEvidence(app) {
  const { traces } = await pageTraces(app);
  const session = await app.execute(`const all = {};
    for (let i = 0; i < sessionStorage.length; i += 1) all[sessionStorage.key(i)] = sessionStorage.getItem(sessionStorage.key(i));
    return all;`);
  return { 'the boot trace': JSON.stringify(traces), 'session storage': JSON.stringify(session) };
}

// Checked once the app has ended, so its output is complete.
function assertNoToken(evidence, app, secrets) {
  for (const part of secretParts(secrets)) {
    assertNoSecret(part, { ...evidence, 'standard output': app.stdout(), 'standard error': app.stderr() });
  }
}

async function assertLinkStillCurrent(app, link) {
  assert.deepEqual((await app.invoke('plugin:deep-link|get_current')).value, [linkOf(link)]);
}

test('a fresh install: a link opened by a second launch signs in once, and the reload does not redeem it again', async () => {
  const ada = service.addAccount({ email: 'ada@example.test' });
  const paths = freshHome();
  const app = await started({ paths });
  try {
    await gateDecided(app);
    const link = service.issueMagicLink(ada.email);
    service.fault(REDEEM, { delayMs: HELD_REDEMPTION_MS, times: 1 });
    await markPage(app);

    const second = await runBinary([linkOf(link)], { paths });
    assert.equal(second.status, 0, second.stderr);
    const working = await toastSaying(app, WORKING);
    assert.deepEqual(working, { role: 'status', message: WORKING, action: null, dismiss: false });
    await app.screenshot('sign-in-link-working');

    await reloaded(app);
    const entries = await takenOver(ada);
    await gateDecided(app);
    await sleep(SETTLE_MS);
    assert.equal(redemptions(), 1);
    assert.deepEqual(await linkStepsBeforeReload(app), [
      { step: 'signInLink.received', detail: { opened: true } },
      { step: 'signInLink.outcome', detail: { kind: 'signed-in', reason: null } },
    ]);
    await assertLinkStillCurrent(app, link);
    assert.equal(await toastOf(app), null);
    const evidence = await pageEvidence(app);
    assert.equal(await app.close(), 0);
    assertNoToken(evidence, app, [link, entries[TOKEN_KEY]]);
  } finally {
    await app.quit();
  }
});

test('a first launch with a link signs in once the gate has decided', async () => {
  const bo = service.addAccount({ email: 'bo@example.test' });
  const paths = freshHome();
  const link = service.issueMagicLink(bo.email);
  const app = await started({ paths, args: [linkOf(link)] });
  try {
    const entries = await takenOver(bo);
    await gateDecided(app);
    await sleep(SETTLE_MS);
    assert.equal(redemptions(), 1);
    assert.deepEqual(await linkStepsBeforeReload(app), [
      { step: 'signInLink.received', detail: { opened: false } },
      { step: 'signInLink.outcome', detail: { kind: 'signed-in', reason: null } },
    ]);
    await assertLinkStillCurrent(app, link);
    const evidence = await pageEvidence(app);
    assert.equal(await app.close(), 0);
    assertNoToken(evidence, app, [link, entries[TOKEN_KEY]]);
  } finally {
    await app.quit();
  }
});

test('refused links say why, with the page to go on with, until dismissed or replaced', async () => {
  const ada = service.addAccount({ email: 'ada@example.test' });
  service.addAccount({ email: 'new@example.test', confirmed: false });
  const paths = freshHome();
  const app = await started({ paths });
  const tokens = [];
  try {
    await gateDecided(app);
    const askForNewLink = { href: pageAction('/sign-in/magic-link'), target: '_blank', label: 'Ask for a new link' };
    const cases = [
      { reason: 'expired', token: () => service.issueMagicLink(ada.email, { lifeMs: -1 }), action: askForNewLink },
      {
        reason: 'spent',
        token: async () => {
          const token = service.issueMagicLink(ada.email);
          const used = await fetch(`${service.origin}/api/rpc/run`, {
            method: 'POST',
            headers: { 'content-type': 'application/json' },
            body: JSON.stringify({ action: 'sign_in_with_magic_link', input: { token } }),
          });
          assert.equal((await used.json()).success, true);
          return token;
        },
        action: askForNewLink,
      },
      {
        reason: 'unconfirmed',
        token: () => service.issueMagicLink('new@example.test'),
        action: { href: pageAction('/sign-in/resend-confirmation'), target: '_blank', label: 'Resend confirmation' },
      },
      { reason: 'unusable', token: () => 'not.a-link-the.service-knows', action: askForNewLink },
      {
        reason: 'unreachable',
        token: () => {
          service.fault(REDEEM, { status: 500, times: 1 });
          return service.issueMagicLink(ada.email);
        },
        action: null,
      },
    ];
    for (const { reason, token: make, action } of cases) {
      const token = await make();
      tokens.push(token);
      const before = redemptions();
      const launch = await runBinary([linkOf(token)], { paths });
      assert.equal(launch.status, 0, launch.stderr);
      const toast = await toastSaying(app, TEXTS[reason]);
      assert.deepEqual(toast, { role: 'alert', message: TEXTS[reason], action, dismiss: true }, reason);
      assert.equal(redemptions() - before, 1, reason);
      if (reason === 'expired') {
        await app.screenshot('sign-in-link-refused-expired');
        // The same in the dark theme, at the window's smallest size.
        await app.setWindowRect({ width: 900, height: 600 });
        assert.equal((await app.invoke('plugin:window|set_theme', { value: 'dark' })).ok, true);
        await waitFor(() => app.execute(`return document.documentElement.dataset.theme === 'dark';`), { what: 'the dark theme' });
        await app.screenshot('sign-in-link-refused-expired-dark-900x600');
        assert.equal((await app.invoke('plugin:window|set_theme', { value: 'light' })).ok, true);
      }
    }
    assert.equal(recordEntries()[PENDING_KEY], undefined);

    await app.click('#sign-in-link-toast-dismiss');
    await waitFor(async () => (await toastOf(app)) === null, { what: 'the toast to go' });
    const evidence = await pageEvidence(app);
    assert.equal(await app.close(), 0);
    assertNoToken(evidence, app, tokens);
  } finally {
    await app.quit();
  }
});

test('signed in: a link for another address or the same one sends nothing; one that names none is spent on the other account', async () => {
  const ada = service.addAccount({ email: 'ada@example.test' });
  const bo = service.addAccount({ email: 'bo@example.test' });
  const adaToken = service.issueAccessToken(ada.id).token;
  writeRecord(JSON.stringify({ [TOKEN_KEY]: adaToken, [PROFILE_KEY]: JSON.stringify({ id: ada.id, email: ada.email, platformRole: 'member' }) }));
  const paths = freshHome();
  const app = await started({ paths });
  const tokens = [adaToken];
  try {
    await gateDecided(app);
    const cases = [
      { reason: 'wrong-account', token: service.issueMagicLink(bo.email), role: 'alert', action: null, sent: 0 },
      {
        reason: 'already-signed-in',
        token: service.issueMagicLink(ada.email, { identity: 'ADA@example.test' }),
        role: 'status',
        action: null,
        sent: 0,
      },
      {
        reason: 'spent-on-other-account',
        token: service.issueMagicLink(bo.email, { identity: null }),
        role: 'alert',
        action: { href: pageAction('/sign-in/magic-link'), target: '_blank', label: 'Ask for a new link' },
        sent: 1,
      },
    ];
    for (const { reason, token, role, action, sent } of cases) {
      tokens.push(token);
      const before = redemptions();
      const launch = await runBinary([linkOf(token)], { paths });
      assert.equal(launch.status, 0, launch.stderr);
      const toast = await toastSaying(app, TEXTS[reason]);
      assert.deepEqual(toast, { role, message: TEXTS[reason], action, dismiss: true }, reason);
      assert.equal(redemptions() - before, sent, reason);
      if (reason === 'already-signed-in') await app.screenshot('sign-in-link-already-signed-in');
    }
    const entries = recordEntries();
    assert.equal(JSON.parse(entries[PROFILE_KEY]).id, ada.id);
    assert.equal(entries[PENDING_KEY], undefined);
    const evidence = await pageEvidence(app);
    assert.equal(await app.close(), 0);
    assertNoToken(evidence, app, [...tokens, entries[TOKEN_KEY]]);
  } finally {
    await app.quit();
  }
});
