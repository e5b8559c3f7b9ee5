// The service stub keeps the promises the app's requests rely on: native
// sessions are idempotent by operation id, rotate on renewal and revoke by
// family; bearers are checked; attempts, links, placement and faults behave as
// documented in tests/service/server.mjs.
import { createHash, randomBytes } from 'node:crypto';
import { afterAll, beforeEach, describe, expect, it } from 'vitest';
import { startServiceStub } from './service-stub';

const service = await startServiceStub();
afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
beforeEach(() => {
  service.reset();
  account = service.addAccount({ email: 'ada@example.test', password: 'correct horse' });
});

async function call(method: string, path: string, { body, bearer }: { body?: unknown; bearer?: string } = {}) {
  const headers: Record<string, string> = { 'content-type': 'application/json' };
  if (bearer !== undefined) headers.authorization = `Bearer ${bearer}`;
  const response = await fetch(service.origin + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await response.text();
  return { status: response.status, body: text === '' ? undefined : (JSON.parse(text) as Record<string, any>) };
}
const post = (path: string, body?: unknown, bearer?: string) => call('POST', path, { body, bearer });
const rpc = (request: Record<string, unknown>, bearer?: string) => post('/api/rpc/run', request, bearer);
const accountStatus = async (token: string) => (await call('GET', '/api/account', { bearer: token })).status;

async function nativeSession(operationId = 'op-create') {
  const { token, familyId } = service.issueAccessToken(account.id);
  const created = await post('/api/auth/native-session', { operationId }, token);
  expect(created.status).toBe(200);
  return { bearer: token, familyId, session: created.body! };
}

describe('native sessions', () => {
  it('answer a repeated operation id with the same reply', async () => {
    const { bearer, familyId, session } = await nativeSession();
    expect(session).toEqual({
      accountId: account.id,
      accessToken: expect.any(String),
      refreshToken: expect.any(String),
      refreshExpiresAt: expect.stringMatching(/Z$/),
      deviceSessionFamilyId: familyId,
    });
    expect((await post('/api/auth/native-session', { operationId: 'op-create' }, bearer)).body).toEqual(session);
    expect((await post('/api/auth/native-session', { operationId: 'op-other' }, bearer)).body?.refreshToken).not.toBe(session.refreshToken);
  });

  it('rotate the refresh token on renewal; the old one is spent, its operation still answers', async () => {
    const { session } = await nativeSession();
    const renewed = await post('/api/auth/native-session/renew', { operationId: 'op-renew', refreshToken: session.refreshToken });
    expect(renewed.status).toBe(200);
    expect(renewed.body?.refreshToken).not.toBe(session.refreshToken);
    expect(renewed.body?.accessToken).not.toBe(session.accessToken);
    expect(renewed.body?.deviceSessionFamilyId).toBe(session.deviceSessionFamilyId);

    expect(await post('/api/auth/native-session/renew', { operationId: 'op-renew', refreshToken: session.refreshToken })).toEqual(renewed);
    expect((await post('/api/auth/native-session/renew', { operationId: 'op-again', refreshToken: session.refreshToken })).status).toBe(401);
    expect((await post('/api/auth/native-session/renew', { operationId: 'op-next', refreshToken: renewed.body?.refreshToken })).status).toBe(200);
  });

  it.each([
    {
      name: 'revoke with the refresh token',
      end: (s: Record<string, any>) => post('/api/auth/native-session/revoke', { refreshToken: s.refreshToken }),
    },
    {
      name: 'revoke-source with the access token',
      end: (s: Record<string, any>) => post('/api/auth/native-session/revoke-source', {}, s.accessToken),
    },
  ])('end the whole family by $name', async ({ end }) => {
    const { bearer, session } = await nativeSession();
    expect((await end(session)).status).toBe(204);
    for (const token of [bearer, session.accessToken]) expect(service.tokenState(token)).toBe('revoked');
    expect(await accountStatus(session.accessToken)).toBe(401);
    expect((await post('/api/auth/native-session/renew', { operationId: 'op-late', refreshToken: session.refreshToken })).status).toBe(401);
    expect(service.family(session.deviceSessionFamilyId)?.revoked).toBe(true);
  });

  it.each([
    { name: 'never issued', refreshToken: () => 'never-issued' },
    {
      name: 'already revoked',
      refreshToken: async (s: Record<string, any>) => {
        await post('/api/auth/native-session/revoke', { refreshToken: s.refreshToken });
        return s.refreshToken as string;
      },
    },
  ])('answer 401 to a revoke of a refresh token $name', async ({ refreshToken }) => {
    const { session } = await nativeSession();
    expect((await post('/api/auth/native-session/revoke', { refreshToken: await refreshToken(session) })).status).toBe(401);
  });
});

describe('bearer tokens', () => {
  it.each([
    { name: 'not issued here', token: () => 'eyJhbGciOiJub25lIn0.eyJzdWIiOiJpZD0xIn0.x', state: 'unknown' },
    { name: 'expired', token: () => service.issueAccessToken(account.id, { lifeMs: -1_000 }).token, state: 'expired' },
    {
      name: 'revoked',
      token: () => {
        const issued = service.issueAccessToken(account.id);
        service.revokeFamily(issued.familyId);
        return issued.token;
      },
      state: 'revoked',
    },
  ])('get 401 when $name', async ({ token, state }) => {
    const bearer = token();
    expect(service.tokenState(bearer)).toBe(state);
    expect(await accountStatus(bearer)).toBe(401);
    expect((await post('/api/auth/native-session', { operationId: `op-${state}` }, bearer)).status).toBe(401);
    expect((await rpc({ action: 'list_my_devices' }, bearer)).status).toBe(401);
  });

  it('are JWT-shaped: unpadded base64url, payload {sub: "id=<uuid>", exp}', () => {
    const { token, exp } = service.issueAccessToken(account.id, { lifeMs: 60_000 });
    const parts = token.split('.');
    expect(parts).toHaveLength(3);
    for (const part of parts) expect(part).toMatch(/^[A-Za-z0-9_-]+$/);
    expect(JSON.parse(Buffer.from(parts[1]!, 'base64url').toString())).toEqual({ sub: `id=${account.id}`, exp });
  });
});

describe('devices', () => {
  it('tie a row (by account and handle) to its family; revoking the device ends that session', async () => {
    const { session } = await nativeSession();
    const input = {
      installationHandle: 'a'.repeat(32),
      clientKind: 'desktop',
      osFamily: 'linux',
      appVersion: '1.6.17',
      sessionFamilyId: session.deviceSessionFamilyId,
    };
    const first = await rpc({ action: 'register_device', input, fields: ['id'] }, session.accessToken);
    const again = await rpc({ action: 'register_device', input, fields: ['id'] }, session.accessToken);
    expect(first.body).toEqual({ success: true, data: { id: expect.any(String) } });
    expect(again.body).toEqual(first.body);

    const listed = await rpc({ action: 'list_my_devices', fields: ['id', 'installationHandle', 'revokedAt'] }, session.accessToken);
    expect(listed.body?.data).toEqual([{ id: first.body?.data.id, installationHandle: input.installationHandle, revokedAt: null }]);

    const other = service.issueAccessToken(account.id).token;
    expect((await rpc({ action: 'revoke_device', identity: first.body?.data.id, fields: ['id'] }, other)).body?.success).toBe(true);
    expect(service.tokenState(session.accessToken)).toBe('revoked');
    expect(service.devices(account.id)[0]?.revokedAt).toEqual(expect.any(String));
    expect(service.tokenState(other)).toBe('valid');
  });

  it("refuse a family that is not the bearer's account", async () => {
    const stranger = service.addAccount({ email: 'bo@example.test' });
    const theirs = service.issueAccessToken(stranger.id);
    const mine = service.issueAccessToken(account.id).token;
    const reply = await rpc(
      { action: 'register_device', input: { installationHandle: 'b'.repeat(32), clientKind: 'desktop', sessionFamilyId: theirs.familyId } },
      mine,
    );
    expect(reply.body?.errors?.[0]?.type).toBe('invalid_session_family');
  });
});

describe('password attempts', () => {
  const verifier = () => randomBytes(32).toString('base64url');
  const challengeOf = (v: string) => createHash('sha256').update(v).digest('base64url');
  const signIn = (input: Record<string, unknown>) =>
    rpc({
      action: 'sign_in_with_password',
      input: { email: account.email, password: 'correct horse', ...input },
      fields: ['id', 'email', 'platformRole'],
      metadataFields: ['token', 'deviceSessionFamilyId'],
    });

  it('need no verification for an account whose setting says so', async () => {
    expect((await post('/api/auth/password-attempts', { email: account.email, challenge: challengeOf(verifier()) })).body).toEqual({
      required: false,
    });
    const reply = await signIn({});
    expect(reply.body).toEqual({
      success: true,
      data: { id: account.id, email: account.email, platformRole: 'member' },
      metadata: { token: expect.any(String), deviceSessionFamilyId: expect.any(String) },
    });
    expect(service.tokenState(reply.body?.metadata.token)).toBe('valid');
  });

  it('pass once verified, for the verifier whose hash is the challenge, and sign in once', async () => {
    service.account(account.id)!.requiresVerification = true;
    const v = verifier();
    const attempt = (await post('/api/auth/password-attempts', { email: account.email, challenge: challengeOf(v) })).body!;
    expect(attempt).toEqual({
      required: true,
      attemptId: expect.any(String),
      verificationUrl: `${service.origin}/auth/password-attempts/${attempt.attemptId}`,
    });
    const status = (body: unknown) => post(`/api/auth/password-attempts/${attempt.attemptId}/status`, body);

    expect(await status({ verifier: v })).toEqual({ status: 200, body: { verified: false } });
    expect((await status({ verifier: verifier() })).status).toBe(403);
    expect((await signIn({ passwordAttemptId: attempt.attemptId, passwordVerifier: v })).body?.errors?.[0]?.type).toBe('verification_required');

    // The page a person opens: shown, then confirmed with its form.
    const shown = await fetch(`${service.origin}/auth/password-attempts/${attempt.attemptId}`);
    expect(await shown.text()).toContain('This is me');
    const page = await fetch(`${service.origin}/auth/password-attempts/${attempt.attemptId}`, { method: 'POST' });
    expect(await page.text()).toContain('Verified');
    expect(await status({ verifier: v })).toEqual({ status: 200, body: { verified: true } });

    expect((await signIn({ passwordAttemptId: attempt.attemptId, passwordVerifier: verifier() })).body?.success).toBe(false);
    expect((await signIn({ passwordAttemptId: attempt.attemptId, passwordVerifier: v })).body?.success).toBe(true);
    expect((await signIn({ passwordAttemptId: attempt.attemptId, passwordVerifier: v })).body?.errors?.[0]?.type).toBe('verification_required');
    expect((await status({ verifier: v })).status).toBe(410);
    expect((await post('/api/auth/password-attempts/no-such-attempt/status', { verifier: v })).status).toBe(404);
  });

  it('refuse a wrong password and an unconfirmed account', async () => {
    expect((await signIn({ password: 'wrong' })).body?.errors?.[0]?.type).toBe('authentication_failed');
    service.account(account.id)!.confirmed = false;
    expect((await signIn({})).body?.errors?.[0]?.type).toBe('account_unconfirmed');
  });
});

describe('magic links and token placement', () => {
  const redeem = (token: string) =>
    rpc({ action: 'sign_in_with_magic_link', input: { token }, fields: ['id', 'email', 'platformRole'], metadataFields: ['token'] });

  it('work once; expired and unknown links are refused', async () => {
    const link = service.issueMagicLink(account.email);
    expect(JSON.parse(Buffer.from(link.split('.')[1]!, 'base64url').toString()).identity).toBe(account.email);
    const first = await redeem(link);
    expect(first.body).toEqual({
      success: true,
      data: { id: account.id, email: account.email, platformRole: 'member' },
      metadata: { token: expect.any(String) },
    });
    expect((await redeem(link)).body?.errors?.[0]?.type).toBe('magic_link_spent');
    expect((await redeem(service.issueMagicLink(account.email, { lifeMs: -1 }))).body?.errors?.[0]?.type).toBe('magic_link_expired');
    expect((await redeem('a.b.c')).body?.errors?.[0]?.type).toBe('magic_link_invalid');
  });

  it.each([
    { identity: null, named: undefined },
    { identity: 'other@example.test', named: 'other@example.test' },
  ])('name the address $identity in the token, and still sign the account in', async ({ identity, named }) => {
    const link = service.issueMagicLink(account.email, { identity });
    expect(JSON.parse(Buffer.from(link.split('.')[1]!, 'base64url').toString()).identity).toBe(named);
    expect((await redeem(link)).body?.data).toEqual({ id: account.id, email: account.email, platformRole: 'member' });
  });

  it.each([
    { placement: 'metadata' as const, data: false, metadata: true },
    { placement: 'data' as const, data: true, metadata: false },
    { placement: 'both' as const, data: true, metadata: true },
    { placement: 'none' as const, data: false, metadata: false },
  ])('put the token in $placement', async ({ placement, data, metadata }) => {
    service.setTokenPlacement(placement);
    const reply = (await redeem(service.issueMagicLink(account.email))).body!;
    expect(reply.success).toBe(true);
    expect('token' in reply.data).toBe(data);
    expect(reply.metadata !== undefined && 'token' in reply.metadata).toBe(metadata);
  });
});

describe('faults', () => {
  it('answer a status for n requests of one RPC action, then the action runs again', async () => {
    const bearer = service.issueAccessToken(account.id).token;
    service.fault('POST /api/rpc/run list_my_devices', { status: 503, times: 2 });
    const statuses = [];
    for (let i = 0; i < 3; i += 1) statuses.push((await rpc({ action: 'list_my_devices' }, bearer)).status);
    expect(statuses).toEqual([503, 503, 200]);
    expect((await rpc({ action: 'stop_awaiting_attach', identity: account.id, input: { from: 'desktop' } }, bearer)).status).toBe(200);
  });

  it('cut the connection before or after the route runs', async () => {
    const { session } = await nativeSession();
    service.fault('POST /api/auth/native-session/renew', { drop: 'after', times: 1 });
    await expect(post('/api/auth/native-session/renew', { operationId: 'op-lost', refreshToken: session.refreshToken })).rejects.toThrow();
    // It ran: the refresh token is spent, and the retry with the same id gets the reply that was lost.
    const retried = await post('/api/auth/native-session/renew', { operationId: 'op-lost', refreshToken: session.refreshToken });
    expect(retried.status).toBe(200);
    expect((await post('/api/auth/native-session/renew', { operationId: 'op-new', refreshToken: session.refreshToken })).status).toBe(401);

    service.fault('POST /api/auth/password-attempts/:id/status', { drop: 'before' });
    await expect(post('/api/auth/password-attempts/x/status', { verifier: 'v' })).rejects.toThrow();
    expect(service.requestsTo('POST /api/auth/password-attempts/:id/status').map((r) => r.dropped)).toEqual(['before']);
  });

  it('apply to the requests whose path parts are the given ones, and their pages to a forgotten transfer answer 410', async () => {
    const vault = service.addVault({ ownerId: account.id, name: 'Plans' });
    service.seedVaultRows(vault.id, 'actions', [{ id: 'a1' }, { id: 'a2' }, { id: 'a3' }]);
    service.setVaultPageSize(vault.id, 1);
    const bearer = service.issueAccessToken(account.id).token;
    const { token } = (await call('POST', `/api/vaults/${vault.id}/bootstrap`, { bearer })).body!;
    service.fault('GET /api/vaults/:id/bootstrap/:token/:page', { status: 503, times: 1, params: { page: 1 } });
    const page = async (n: number) => (await call('GET', `/api/vaults/${vault.id}/bootstrap/${token}/${n}`, { bearer })).status;
    const statuses = [await page(0), await page(1), await page(2), await page(1)];
    expect(statuses).toEqual([200, 503, 200, 200]);
    service.forgetVaultTransfers(vault.id);
    expect(await page(0)).toBe(410);
  });
});
