// The desktop device session in the real app against the service stub: a
// sign-in from the page becomes a device session in the keyring and registers
// this installation; a session a week old is renewed at start, a younger one
// is not; a session inherited from a legacy credentials file is retired at
// start, and again at a later start while the service could not take it. No
// token shows up anywhere but the keyring.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { freshHome, inPage, launchApp, SERVICE_ORIGIN, sleep, waitFor } from './harness.mjs';
import {
  assertNoSecret,
  assertNoSecretOnDisk,
  established,
  nativeStore,
  pageTraces,
  recordEntries,
  secretParts,
  startupChecked,
  storedSession,
  writeRecord,
} from './keyring-record.mjs';
import { useServiceStub } from './service-fixture.mjs';

const TOKEN_KEY = 'halvane.auth.token';
const PROFILE_KEY = 'halvane.auth.profile';
const FAMILY_KEY = 'halvane.auth.deviceSessionFamilyId';
const SESSION_KEY = 'halvane.auth.nativeSession.v1';
const PENDING_KEY = 'halvane.auth.pending';
const HANDLE_KEY = 'halvane.device.installationHandle';
const MIGRATION_KEY = 'halvane.auth.credentialMigration';

const CREATE = 'POST /api/auth/native-session';
const RENEW = 'POST /api/auth/native-session/renew';
const REVOKE = 'POST /api/auth/native-session/revoke';
const REVOKE_SOURCE = 'POST /api/auth/native-session/revoke-source';
const REGISTER = 'POST /api/rpc/run register_device';
const DAY_MS = 86_400_000;
// Long enough for a request the app should not send to have reached the stub.
const QUIET_MS = 1_000;

// The run shares one keyring record: each test starts from none, and the
// record the run had is put back when this file ends.
const service = useServiceStub({ emptyRecord: true });

const answered = (key) => service.requestsTo(key).filter((request) => request.status !== undefined);
const profileOf = (account) => ({ id: account.id, email: account.email, platformRole: 'member', awaitingAttachFrom: null });

async function withRun(paths, body) {
  const app = await launchApp({ paths });
  try {
    await nativeStore(app);
    return await body(app);
  } finally {
    await app.quit();
  }
}

// A device session the stub issued for a fresh token of the account.
async function issuedSession(account) {
  const { token } = service.issueAccessToken(account.id);
  const response = await fetch(`${service.origin}/api/auth/native-session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify({ operationId: `e2e-${Date.now()}` }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

function signedInEntries(account, session, renewedAt) {
  return {
    [TOKEN_KEY]: session.accessToken,
    [PROFILE_KEY]: JSON.stringify(profileOf(account)),
    [FAMILY_KEY]: session.deviceSessionFamilyId,
    [SESSION_KEY]: JSON.stringify({ ...session, origin: SERVICE_ORIGIN, renewedAt }),
  };
}

function assertNowhere(tokens, { app, boots, paths }) {
  for (const part of secretParts(tokens)) {
    assertNoSecret(part, {
      'standard output': app.stdout(),
      'standard error': app.stderr(),
      ...Object.fromEntries(boots.map((boot, i) => [`run ${i + 1}'s boot trace and local storage`, JSON.stringify(boot)])),
    });
    assertNoSecretOnDisk(part, paths.home);
  }
}

test('a sign-in from the page becomes a device session in the keyring and registers this installation once', async () => {
  const account = service.addAccount({ email: 'ada@example.test' });
  service.signInBrowser(account.id);
  const paths = freshHome();

  await withRun(paths, async (app) => {
    await startupChecked(app);
    const answer = await inPage(
      app,
      `const answer = await h.account.fetchAuthToken();
       await h.account.storeAuthSession(answer);
       return answer;`,
    );
    assert.equal(answer.result, 'ok');
    const session = await established();
    await waitFor(() => answered(REGISTER).length > 0, { what: 'the registration' });
    await sleep(QUIET_MS);

    const [create, ...moreCreates] = service.requestsTo(CREATE);
    assert.deepEqual(moreCreates, []);
    assert.equal(create.headers.authorization, `Bearer ${answer.token}`);
    assert.deepEqual(Object.keys(create.body), ['operationId']);
    assert.deepEqual(service.requestsTo(RENEW), []);

    const entries = recordEntries();
    assert.equal(session.accountId, account.id);
    assert.equal(session.origin, SERVICE_ORIGIN);
    assert.equal(session.operationId, undefined);
    assert.equal(entries[TOKEN_KEY], session.accessToken);
    assert.equal(entries[FAMILY_KEY], session.deviceSessionFamilyId);
    assert.equal(service.tokenState(session.accessToken), 'valid');

    const [registration, ...moreRegistrations] = service.requestsTo(REGISTER);
    assert.deepEqual(moreRegistrations, []);
    const version = await app.invoke('plugin:app|version');
    assert.equal(version.ok, true);
    assert.match(entries[HANDLE_KEY], /^[0-9a-f]{32}$/);
    assert.deepEqual(registration.body.input, {
      installationHandle: entries[HANDLE_KEY],
      clientKind: 'desktop',
      osFamily: 'linux',
      appVersion: version.value,
      sessionFamilyId: session.deviceSessionFamilyId,
    });
    assert.equal(registration.headers.authorization, `Bearer ${session.accessToken}`);
    assert.equal(service.devices(account.id).length, 1);

    const boot = await pageTraces(app);
    assert.equal(await app.close(), 0);
    assertNowhere([answer.token, session.accessToken, session.refreshToken], { app, boots: [boot], paths });
  });
});

for (const { days, renewed } of [
  { days: 8, renewed: true },
  { days: 3, renewed: false },
]) {
  test(`a device session renewed ${days} days ago is ${renewed ? '' : 'not '}renewed at start`, async () => {
    const account = service.addAccount({ email: 'ada@example.test' });
    const issued = await issuedSession(account);
    writeRecord(JSON.stringify(signedInEntries(account, issued, Date.now() - days * DAY_MS)));
    service.requests.length = 0;
    const paths = freshHome();
    const startedAt = Date.now();

    await withRun(paths, async (app) => {
      await startupChecked(app);
      await waitFor(() => answered(REGISTER).length > 0, { what: 'the registration at start' });
      await sleep(QUIET_MS);

      assert.deepEqual(service.requestsTo(CREATE), []);
      const session = storedSession();
      if (renewed) {
        const [renew, ...more] = service.requestsTo(RENEW);
        assert.deepEqual(more, []);
        assert.equal(renew.body.refreshToken, issued.refreshToken);
        assert.equal(renew.headers.authorization, undefined);
        assert.notEqual(session.refreshToken, issued.refreshToken);
        assert.ok(session.renewedAt >= startedAt, `renewed at ${session.renewedAt}`);
        assert.equal(recordEntries()[TOKEN_KEY], session.accessToken);
      } else {
        assert.deepEqual(service.requestsTo(RENEW), []);
        assert.deepEqual(session, { ...issued, origin: SERVICE_ORIGIN, renewedAt: session.renewedAt });
        assert.ok(session.renewedAt < startedAt - 2 * DAY_MS);
      }
      // The start-up registration carries the session in use.
      assert.ok(answered(REGISTER).every((request) => request.body.input.sessionFamilyId === issued.deviceSessionFamilyId));

      const boot = await pageTraces(app);
      assert.equal(await app.close(), 0);
      assertNowhere([issued.accessToken, issued.refreshToken, session.accessToken, session.refreshToken], { app, boots: [boot], paths });
    });
  });
}

for (const { name, revokeFault } of [
  { name: 'at first start', revokeFault: null },
  { name: 'at a later start while the revoke first answers 503', revokeFault: { status: 503 } },
]) {
  test(`a session in a legacy credentials file is retired ${name}; the profile stays`, async () => {
    const account = service.addAccount({ email: 'ada@example.test' });
    const issued = await issuedSession(account);
    const legacy = {
      ...signedInEntries(account, issued, Date.now()),
      [PENDING_KEY]: JSON.stringify({ token: issued.accessToken, profile: profileOf(account) }),
    };
    const paths = freshHome();
    const folder = join(paths.data, 'com.halvane.desktop');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'credentials.json'), JSON.stringify(legacy));
    service.requests.length = 0;
    const boots = [];
    let lastApp;

    if (revokeFault !== null) {
      service.fault(REVOKE, revokeFault);
      await withRun(paths, async (app) => {
        await startupChecked(app);
        assert.deepEqual(
          answered(REVOKE).map((request) => request.status),
          [503],
        );
        await sleep(QUIET_MS);
        // Nothing was removed, and no device session is made with the legacy token
        // (registration only reports the installation; it makes no session).
        const entries = recordEntries();
        assert.equal(entries[MIGRATION_KEY], 'pending-session-rotation');
        for (const key of Object.keys(legacy)) assert.equal(entries[key], legacy[key], key);
        assert.deepEqual(service.requestsTo(REVOKE_SOURCE), []);
        assert.deepEqual([...service.requestsTo(CREATE), ...service.requestsTo(RENEW)], []);
        boots.push(await pageTraces(app));
        assert.equal(await app.close(), 0);
      });
      service.clearFaults();
      service.requests.length = 0;
    }

    await withRun(paths, async (app) => {
      lastApp = app;
      await startupChecked(app);
      await waitFor(() => !(MIGRATION_KEY in recordEntries()), { what: 'the marker gone from the keyring' });
      const [revoke] = answered(REVOKE);
      assert.equal(revoke.status, 204);
      assert.deepEqual(revoke.body, { refreshToken: issued.refreshToken });
      // The revoke ended the family, so the token's source is gone already: that counts as done.
      const [source] = answered(REVOKE_SOURCE);
      assert.equal(source.status, 401);
      assert.equal(source.headers.authorization, `Bearer ${issued.accessToken}`);
      assert.equal(source.text, '');
      assert.equal(service.family(issued.deviceSessionFamilyId).revoked, true);

      const entries = recordEntries();
      for (const key of [TOKEN_KEY, SESSION_KEY, PENDING_KEY, FAMILY_KEY, MIGRATION_KEY]) assert.ok(!(key in entries), `${key} is gone`);
      assert.equal(entries[PROFILE_KEY], legacy[PROFILE_KEY]);
      await sleep(QUIET_MS);
      assert.deepEqual([...service.requestsTo(CREATE), ...service.requestsTo(RENEW), ...service.requestsTo(REGISTER)], []);
      boots.push(await pageTraces(app));
      assert.equal(await app.close(), 0);
    });
    assertNowhere([issued.accessToken, issued.refreshToken], { app: lastApp, boots, paths });
  });
}
