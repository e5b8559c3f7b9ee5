// Password sign-in in the real app against the service stub, which checks
// the verifier of every status poll and of the sign-in against the attempt's
// challenge. The form (mounted by a test hook: no screen hosts it yet) is
// filled through WebDriver: a wrong password is refused, the right one is
// taken over with one device session. The verification path runs from page
// script with an `open` that records the page (the opener's scope refuses
// the stub's loopback address; the desktop's checked `open` has its unit
// tests), then the sign-in is adopted, signed out, and stays signed out
// after a restart. No secret shows up in the process's output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, inPage, launchApp, waitFor } from './harness.mjs';
import { assertNoSecret, assertNoSecretOnDisk, established, nativeStore, recordEntries, secretParts, startupChecked } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const TOKEN_KEY = 'halvane.auth.token';
const PROFILE_KEY = 'halvane.auth.profile';
const PENDING_KEY = 'halvane.auth.pending';
const FAMILY_KEY = 'halvane.auth.deviceSessionFamilyId';
const SESSION_KEY = 'halvane.auth.nativeSession.v1';
const SIGNED_OUT_KEY = 'kest:signedOut';

const CREATE = 'POST /api/auth/native-session';
const RENEW = 'POST /api/auth/native-session/renew';
const REVOKE = 'POST /api/auth/native-session/revoke';
const SIGN_OUT = 'POST /api/auth/sign-out';
const STATUS = 'POST /api/auth/password-attempts/:id/status';
const SIGN_IN = 'POST /api/rpc/run sign_in_with_password';
const PASSWORD = 'correct horse battery staple';

const service = useServiceStub({ emptyRecord: true });

async function started(paths) {
  const app = await launchApp({ paths });
  await nativeStore(app);
  await startupChecked(app);
  return app;
}

function assertNowhere(secrets, { apps, paths }) {
  for (const part of secretParts(secrets)) {
    for (const [i, app] of apps.entries()) {
      assertNoSecret(part, { [`run ${i + 1}'s standard output`]: app.stdout(), [`run ${i + 1}'s standard error`]: app.stderr() });
    }
    assertNoSecretOnDisk(part, paths.home);
  }
}

test('the sign-in form refuses a wrong password, then signs in: token and profile in the keyring, one device session', async () => {
  const account = service.addAccount({ email: 'ada@example.test', password: PASSWORD });
  const paths = freshHome();
  const app = await started(paths);
  try {
    await inPage(app, `(await h.signInForm()).mountPasswordSignInForm();`);
    await app.element('#password-sign-in-email');
    await app.screenshot('password-sign-in-form');

    await app.type('#password-sign-in-email', `  ${account.email}`);
    await app.type('#password-sign-in-password', 'not the password');
    await app.click('#password-sign-in-submit');
    assert.equal(await app.text('#password-sign-in-error'), 'That email and password do not match.');
    await app.screenshot('password-sign-in-refused');
    // The same state in the dark theme, at the window's smallest size.
    await app.setWindowRect({ width: 900, height: 600 });
    assert.equal((await app.invoke('plugin:window|set_theme', { value: 'dark' })).ok, true);
    await waitFor(() => app.execute(`return matchMedia('(prefers-color-scheme: dark)').matches;`), { what: 'the dark theme' });
    await app.screenshot('password-sign-in-refused-dark-900x600');
    assert.equal((await app.invoke('plugin:window|set_theme', { value: 'light' })).ok, true);
    assert.deepEqual(recordEntries()[TOKEN_KEY], undefined);

    await app.clear('#password-sign-in-password');
    await app.type('#password-sign-in-password', PASSWORD);
    await app.click('#password-sign-in-submit');
    await waitFor(async () => (await inPage(app, `return (await h.signInForm()).reported;`)).includes('signed-in'), {
      what: 'the form to report the sign-in',
    });
    assert.equal(await app.execute(`return document.getElementById('password-sign-in-password').value;`), '');
    await app.screenshot('password-sign-in-signed-in');

    const requests = service.requestsTo(SIGN_IN);
    assert.deepEqual(
      requests.map((request) => request.body.input),
      [
        { email: account.email, password: 'not the password' },
        { email: account.email, password: PASSWORD },
      ],
    );
    const session = await established();
    const entries = recordEntries();
    assert.deepEqual(JSON.parse(entries[PROFILE_KEY]), { id: account.id, email: account.email, platformRole: 'member' });
    assert.equal(entries[TOKEN_KEY], session.accessToken);
    assert.equal(entries[FAMILY_KEY], session.deviceSessionFamilyId);
    assert.equal(entries[PENDING_KEY], undefined);
    const [create, ...moreCreates] = service.requestsTo(CREATE);
    assert.deepEqual(moreCreates, []);
    const signInToken = create.headers.authorization.replace(/^Bearer /, '');
    assert.equal(service.tokenState(signInToken), 'valid');
    assert.equal(await app.execute(`return localStorage.getItem('${SIGNED_OUT_KEY}');`), null);

    assert.equal(await app.close(), 0);
    assertNowhere([PASSWORD, signInToken, session.accessToken, session.refreshToken], { apps: [app], paths });
  } finally {
    await app.quit();
  }
});

test('a sign-in verified in the browser is taken over, signed out, and stays signed out after a restart', async () => {
  const account = service.addAccount({ email: 'bo@example.test', password: PASSWORD, requiresVerification: true });
  const paths = freshHome();
  const apps = [];
  const secrets = [PASSWORD];

  const app = await started(paths);
  apps.push(app);
  try {
    await inPage(
      app,
      `const lifecycle = await h.workspaceLifecycle();
       await lifecycle.updateWorkspaceCatalog((catalog) => ({
         ...catalog, active: 'w1', workspaces: { w1: { name: 'Plans', vault: { syncIntent: 'off' } } } }));`,
    );
    // Not awaited here: the sign-in waits for the verification below.
    await inPage(
      app,
      `const [email, password] = arguments;
       const open = (url) => { window.__verificationPage = url; };
       const challenge = (address) => h.account.runPasswordChallenge(address, { ...h.account.desktopChallengeDependencies(), open });
       window.__signIn = 'running';
       h.account.passwordSignIn(email, password, { challenge }).then(() => (window.__signIn = 'done'), (error) => (window.__signIn = String(error)));`,
      account.email,
      PASSWORD,
    );
    const page = await waitFor(() => app.execute('return window.__verificationPage ?? null;'), { what: 'the verification page to be opened' });
    assert.match(page, new RegExp(`^${service.origin}/auth/password-attempts/[0-9a-f-]{36}$`));
    // The user confirms the attempt on the page in the browser.
    const confirmed = await fetch(page, { method: 'POST' });
    assert.equal(confirmed.status, 200);
    await waitFor(async () => (await app.execute('return window.__signIn;')) !== 'running', { what: 'the sign-in to end' });
    assert.equal(await app.execute('return window.__signIn;'), 'done');

    const polls = service.requestsTo(STATUS);
    assert.ok(polls.length >= 1);
    const { verifier } = polls[0].body;
    secrets.push(verifier);
    assert.ok(polls.every((poll) => poll.body.verifier === verifier && poll.status === 200));
    const [signIn] = service.requestsTo(SIGN_IN);
    assert.equal(signIn.body.input.passwordVerifier, verifier);
    const pending = JSON.parse(recordEntries()[PENDING_KEY]);
    secrets.push(pending.token);
    assert.deepEqual(pending.profile, { id: account.id, email: account.email, platformRole: 'member' });
    assert.equal(recordEntries()[TOKEN_KEY], undefined);

    await inPage(app, `await h.account.adoptSignedInSession(h.account.readPendingSignIn());`);
    const session = await established();
    secrets.push(session.accessToken, session.refreshToken);
    assert.equal(recordEntries()[PENDING_KEY], undefined);
    assert.equal(recordEntries()[TOKEN_KEY], session.accessToken);
    assert.equal(service.requestsTo(CREATE).length, 1);

    await inPage(app, `await h.account.signOutAccount();`);
    assert.equal(service.requestsTo(SIGN_OUT).length, 1);
    const [revoke, ...moreRevokes] = service.requestsTo(REVOKE);
    assert.deepEqual(moreRevokes, []);
    assert.deepEqual(revoke.body, { refreshToken: session.refreshToken });
    assert.equal(service.tokenState(session.accessToken), 'revoked');
    const entries = recordEntries();
    for (const key of [TOKEN_KEY, PROFILE_KEY, PENDING_KEY, FAMILY_KEY, SESSION_KEY]) assert.equal(entries[key], undefined, `${key} is gone`);
    const after = await inPage(
      app,
      `const lifecycle = await h.workspaceLifecycle();
       return { flag: localStorage.getItem('${SIGNED_OUT_KEY}'), active: lifecycle.readWorkspaceCatalog().active };`,
    );
    assert.deepEqual(after, { flag: '1', active: null });
    assert.equal(await app.close(), 0);
  } finally {
    await app.quit();
  }

  service.requests.length = 0;
  const restarted = await started(paths);
  apps.push(restarted);
  try {
    const state = await inPage(
      restarted,
      `return { flag: localStorage.getItem('${SIGNED_OUT_KEY}'), signingOut: h.account.isSigningOut(),
                token: h.account.currentAccessToken(), account: h.account.currentAccountId() };`,
    );
    assert.deepEqual(state, { flag: '1', signingOut: true, token: null, account: null });
    assert.deepEqual([...service.requestsTo(CREATE), ...service.requestsTo(RENEW)], []);
    assert.equal(await restarted.close(), 0);
  } finally {
    await restarted.quit();
  }
  assertNowhere(secrets, { apps, paths });
});
