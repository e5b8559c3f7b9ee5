// The account session in the real app against the service stub: the page's
// requests pass CORS, a stored session (with the device session made for it)
// lives in the keyring across a restart and is removed there again, sign-out
// carries no token, and no token shows up anywhere but the keyring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { freshHome, inPage, launchApp, PAGE_ORIGIN, waitFor } from './harness.mjs';
import { assertNoSecret, assertNoSecretOnDisk, nativeStore, pageTraces, recordEntries, secretParts, storedSession } from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const TOKEN_KEY = 'halvane.auth.token';
const PROFILE_KEY = 'halvane.auth.profile';
const FAMILY_KEY = 'halvane.auth.deviceSessionFamilyId';
const SESSION_KEY = 'halvane.auth.nativeSession.v1';

// The run shares one keyring record: it is put back when this file ends.
const service = useServiceStub({ emptyRecord: false });

async function withRun(paths, body) {
  const app = await launchApp({ paths });
  try {
    await nativeStore(app);
    return await body(app);
  } finally {
    await app.quit();
  }
}

test('fetchAuthToken and an RPC with a bearer header pass CORS from the page', async () => {
  const account = service.addAccount({ email: 'ada@example.test', awaitingAttachFrom: 'desktop' });
  const family = service.signInBrowser(account.id);

  await withRun(freshHome(), async (app) => {
    const { answer, reply } = await inPage(
      app,
      `
      const answer = await h.account.fetchAuthToken();
      const reply = await new h.service.RpcClient().run(
        { action: 'list_my_devices', fields: ['id', 'label'] },
        { headers: { Authorization: 'Bearer ' + answer.token } });
      return { answer, reply };`,
    );
    assert.equal(answer.result, 'ok');
    assert.equal(answer.deviceSessionFamilyId, family);
    assert.deepEqual(answer.profile, { id: account.id, email: account.email, platformRole: 'member', awaitingAttachFrom: 'desktop' });
    assert.equal(service.tokenState(answer.token), 'valid');
    assert.deepEqual(reply, { success: true, data: [] });

    const [tokenRequest] = service.requestsTo('GET /api/auth/token');
    assert.equal(tokenRequest.headers.origin, PAGE_ORIGIN);
    assert.equal(tokenRequest.headers.accept, 'application/json');
    assert.equal(tokenRequest.headers.authorization, undefined);
    const [rpcRequest] = service.requestsTo('POST /api/rpc/run list_my_devices');
    assert.equal(rpcRequest.headers.authorization, `Bearer ${answer.token}`);
    // The bearer header is not one a page may send unasked: the preflight said yes first.
    assert.ok(
      service.requests.some((r) => r.method === 'OPTIONS' && r.path === '/api/rpc/run'),
      'a preflight for the RPC',
    );
  });
});

test('a session stored from the page lives in the keyring across a restart, is cleared there, and leaves no token elsewhere', async () => {
  const account = service.addAccount({ email: 'ada@example.test' });
  service.signInBrowser(account.id);
  const paths = freshHome();

  const first = await withRun(paths, async (app) => {
    const answer = await inPage(
      app,
      `
      const answer = await h.account.fetchAuthToken();
      await h.account.storeAuthSession(answer);
      return answer;`,
    );
    assert.equal(answer.result, 'ok');
    // The sign-in becomes a device session, whose token is the one kept.
    const session = await waitFor(
      () => {
        const parsed = storedSession();
        return parsed?.refreshToken && recordEntries()[TOKEN_KEY] === parsed.accessToken ? parsed : null;
      },
      { what: 'the device session and its token in the keyring' },
    );
    const record = recordEntries();
    assert.equal(JSON.parse(record[PROFILE_KEY]).id, account.id);
    assert.equal(record[FAMILY_KEY], answer.deviceSessionFamilyId);
    assert.equal(session.deviceSessionFamilyId, answer.deviceSessionFamilyId);
    const boot = await pageTraces(app);
    assert.equal(await app.close(), 0);
    return { token: answer.token, session, boot, app };
  });

  const second = await withRun(paths, async (app) => {
    const signedIn = await inPage(
      app,
      `return {
      token: h.account.currentAccessToken(), account: h.account.currentAccountId(), profile: h.account.readAuthProfile() };`,
    );
    assert.equal(signedIn.token, first.session.accessToken);
    assert.equal(signedIn.account, account.id);
    assert.equal(signedIn.profile.email, account.email);

    const after = await inPage(
      app,
      `
      await h.account.clearAuthSession();
      return { token: h.account.currentAccessToken(), signedOut: await h.account.requestServerSignOut() };`,
    );
    assert.deepEqual(after, { token: null, signedOut: true });
    await waitFor(() => [TOKEN_KEY, PROFILE_KEY, SESSION_KEY].every((key) => !(key in recordEntries())), {
      what: 'the session gone from the keyring',
    });
    const boot = await pageTraces(app);
    assert.equal(await app.close(), 0);
    return { boot, app };
  });

  const [signOut] = service.requestsTo('POST /api/auth/sign-out');
  assert.equal(signOut.text, '{}');
  assert.equal(signOut.headers.authorization, undefined);
  assert.equal(signOut.headers.origin, PAGE_ORIGIN);
  // The device session was revoked with its refresh token, and the browser session ended with it.
  const [revoke] = service.requestsTo('POST /api/auth/native-session/revoke');
  assert.deepEqual(revoke.body, { refreshToken: first.session.refreshToken });
  for (const token of [first.token, first.session.accessToken]) assert.equal(service.tokenState(token), 'revoked');

  for (const part of secretParts([first.token, first.session.accessToken, first.session.refreshToken])) {
    assertNoSecret(part, {
      'standard output': second.app.stdout(),
      'standard error': second.app.stderr(),
      "the first run's boot trace and local storage": JSON.stringify(first.boot),
      "the second run's boot trace and local storage": JSON.stringify(second.boot),
    });
    assertNoSecretOnDisk(part, paths.home);
  }
});
