// The stub service's state: accounts, the tokens it issued, session families,
// refresh tokens, native-session operations, password attempts, magic links,
// devices and the one browser session behind "/api/auth/token". Plain data and
// functions, no HTTP; the routes (routes.mjs, rpc.mjs) and the tests' helpers
// (server.mjs) both work on it.
//
// Tokens are JWT-shaped: three unpadded base64url parts, the payload
// {sub: "id=<account uuid>", exp}. Nothing checks a signature; a token is good
// when this stub issued it, it has not expired and its family is not revoked.
import { createHash, randomBytes, randomUUID } from 'node:crypto';

// Taken once, so that a test faking the clock of its page does not fake the
// service's clock too.
const realNow = Date.now.bind(Date);

export const ACCESS_TOKEN_LIFE_MS = 60 * 60 * 1000;
export const REFRESH_TOKEN_LIFE_MS = 30 * 24 * 60 * 60 * 1000;
export const PASSWORD_ATTEMPT_LIFE_MS = 10 * 60 * 1000;
export const MAGIC_LINK_LIFE_MS = 15 * 60 * 1000;
export const TOKEN_PLACEMENTS = ['metadata', 'data', 'both', 'none'];

const base64url = (value) => Buffer.from(value).toString('base64url');
const randomToken = (bytes = 32) => randomBytes(bytes).toString('base64url');

/** The S256 code challenge of a verifier: SHA-256 of its characters, base64url without fill. */
export function challengeOf(verifier) {
  return createHash('sha256').update(String(verifier), 'utf8').digest('base64url');
}

export function jwtShaped(payload) {
  return [base64url(JSON.stringify({ alg: 'none', typ: 'JWT' })), base64url(JSON.stringify(payload)), randomToken(16)].join('.');
}

/** What "/api/workspace-entry" answers until a test sets another answer. */
export function defaultWorkspaceEntry() {
  const link = (label, file) => ({ label, url: `https://downloads.halvane.test/${file}` });
  return {
    downloads: {
      macos: [link('Download for macOS', 'Halvane.dmg')],
      windows: [link('Download for Windows', 'Halvane-Setup.exe')],
      linux: [link('Download .deb', 'halvane.deb'), link('Download AppImage', 'Halvane.AppImage')],
    },
    mobile_downloads: [link('iPhone and iPad', 'ios'), link('Android', 'android')],
  };
}

export function createModel() {
  const state = {
    now: realNow,
    accessTokenLifeMs: ACCESS_TOKEN_LIFE_MS,
    tokenPlacement: 'metadata',
    accounts: new Map(),
    tokens: new Map(),
    families: new Map(),
    refreshTokens: new Map(),
    operations: new Map(),
    attempts: new Map(),
    magicLinks: new Map(),
    devices: new Map(),
    releases: new Map(),
    vaults: new Map(),
    workspaceEntry: defaultWorkspaceEntry(),
    browserSession: null,
  };

  const iso = (ms) => new Date(ms).toISOString();

  function accountByEmail(email) {
    const wanted = String(email ?? '').toLowerCase();
    for (const account of state.accounts.values()) if (account.email.toLowerCase() === wanted) return account;
    return null;
  }

  function addAccount({
    email,
    password = 'password',
    name = null,
    platformRole = 'member',
    confirmed = true,
    requiresVerification = false,
    awaitingAttachFrom = null,
    themeMode = 'system',
    id = randomUUID(),
  } = {}) {
    if (!email) throw new Error('an account needs an e-mail address');
    if (accountByEmail(email)) throw new Error(`an account for ${email} exists already`);
    const account = { id, email, password, name, platformRole, confirmed, requiresVerification, awaitingAttachFrom, themeMode };
    state.accounts.set(id, account);
    return account;
  }

  function openFamily(accountId, kind) {
    const family = { id: randomUUID(), accountId, kind, revoked: false };
    state.families.set(family.id, family);
    return family;
  }

  function issueAccessToken(accountId, { familyId, lifeMs = state.accessTokenLifeMs } = {}) {
    if (!state.accounts.has(accountId)) throw new Error(`no account ${accountId}`);
    const family = familyId ? state.families.get(familyId) : openFamily(accountId, 'issued');
    if (!family || family.accountId !== accountId) throw new Error(`no family ${familyId} for ${accountId}`);
    const exp = Math.floor((state.now() + lifeMs) / 1000);
    const token = jwtShaped({ sub: `id=${accountId}`, exp });
    state.tokens.set(token, { accountId, familyId: family.id, exp, revoked: false });
    return { token, familyId: family.id, exp };
  }

  /** 'valid', 'expired', 'revoked' or 'unknown' (never issued here). */
  function tokenState(token) {
    const issued = state.tokens.get(token);
    if (!issued) return 'unknown';
    if (issued.revoked || state.families.get(issued.familyId)?.revoked || !state.accounts.has(issued.accountId)) return 'revoked';
    if (issued.exp * 1000 <= state.now()) return 'expired';
    return 'valid';
  }

  /** {accountId, familyId} of a good bearer token, or null. */
  function authenticate(token) {
    if (typeof token !== 'string' || tokenState(token) !== 'valid') return null;
    const { accountId, familyId } = state.tokens.get(token);
    return { accountId, familyId, account: state.accounts.get(accountId) };
  }

  // Ending a family ends everything issued in it: access tokens, refresh
  // tokens, and the device row tied to it stops being signed in.
  function revokeFamily(familyId) {
    const family = state.families.get(familyId);
    if (!family || family.revoked) return false;
    family.revoked = true;
    for (const refresh of state.refreshTokens.values()) if (refresh.familyId === familyId) refresh.state = 'revoked';
    if (state.browserSession?.familyId === familyId) state.browserSession = null;
    return true;
  }

  // Native sessions: one refresh token current per family; renewing rotates it.
  function issueRefreshToken(family) {
    const refreshToken = randomToken();
    const expiresAt = state.now() + REFRESH_TOKEN_LIFE_MS;
    state.refreshTokens.set(refreshToken, { familyId: family.id, accountId: family.accountId, state: 'current', expiresAt });
    return { refreshToken, refreshExpiresAt: iso(expiresAt) };
  }

  function nativeSessionReply(family) {
    const { token } = issueAccessToken(family.accountId, { familyId: family.id });
    return { accountId: family.accountId, accessToken: token, ...issueRefreshToken(family), deviceSessionFamilyId: family.id };
  }

  // The same operation id answers the same reply, whatever happened since.
  function once(route, operationId, run) {
    if (typeof operationId !== 'string' || operationId === '') return { status: 400, body: { error: 'operation_id_required' } };
    const done = state.operations.get(operationId);
    if (done) return done.route === route ? done.answer : { status: 409, body: { error: 'operation_id_reused' } };
    const answer = run();
    if (answer.status >= 200 && answer.status < 300) state.operations.set(operationId, { route, answer });
    return answer;
  }

  function createNativeSession(bearer, operationId) {
    return once('create', operationId, () => {
      const who = authenticate(bearer);
      if (!who) return { status: 401, body: { error: 'unauthenticated' } };
      return { status: 200, body: nativeSessionReply(state.families.get(who.familyId)) };
    });
  }

  function renewNativeSession(refreshToken, operationId) {
    return once('renew', operationId, () => {
      const refresh = state.refreshTokens.get(refreshToken);
      const family = refresh && state.families.get(refresh.familyId);
      if (!refresh || refresh.state !== 'current' || refresh.expiresAt <= state.now() || !family || family.revoked) {
        return { status: 401, body: { error: 'unauthenticated' } };
      }
      refresh.state = 'rotated';
      return { status: 200, body: nativeSessionReply(family) };
    });
  }

  function revokeRefreshToken(refreshToken) {
    const refresh = state.refreshTokens.get(refreshToken);
    if (!refresh || refresh.state === 'revoked') return { status: 401, body: { error: 'unauthenticated' } };
    revokeFamily(refresh.familyId);
    return { status: 204 };
  }

  // Password attempts: announced with a challenge, verified by the test or its
  // page, their status passes for the verifier whose hash is the challenge.
  function openAttempt(email, challenge) {
    const account = accountByEmail(email);
    const attempt = {
      id: randomUUID(),
      email: String(email),
      challenge,
      required: account?.requiresVerification === true,
      verified: false,
      used: false,
      expiresAt: state.now() + PASSWORD_ATTEMPT_LIFE_MS,
    };
    state.attempts.set(attempt.id, attempt);
    return attempt;
  }

  function verifyAttempt(attemptId) {
    const attempt = state.attempts.get(attemptId);
    if (!attempt || attempt.expiresAt <= state.now()) return false;
    attempt.verified = true;
    return true;
  }

  function attemptStatus(attemptId, verifier) {
    const attempt = state.attempts.get(attemptId);
    if (!attempt) return { status: 404, body: { error: 'not_found' } };
    if (attempt.expiresAt <= state.now() || attempt.used) return { status: 410, body: { error: 'expired' } };
    if (typeof verifier !== 'string' || challengeOf(verifier) !== attempt.challenge) return { status: 403, body: { error: 'verifier_mismatch' } };
    return { status: 200, body: { verified: attempt.verified } };
  }

  // The token names the address it was sent to as `identity`: the account's
  // unless `identity` says another, and none when it is null.
  function issueMagicLink(email, { lifeMs = MAGIC_LINK_LIFE_MS, identity = undefined } = {}) {
    const account = accountByEmail(email);
    if (!account) throw new Error(`no account for ${email}`);
    const named = identity === undefined ? { identity: account.email } : identity === null ? {} : { identity };
    const token = jwtShaped({ ...named, nonce: randomToken(8) });
    state.magicLinks.set(token, { accountId: account.id, expiresAt: state.now() + lifeMs, spent: false });
    return token;
  }

  function signInBrowser(accountId) {
    if (!state.accounts.has(accountId)) throw new Error(`no account ${accountId}`);
    const family = openFamily(accountId, 'browser');
    state.browserSession = { accountId, familyId: family.id };
    return family.id;
  }

  function registerDevice(accountId, input) {
    const family = state.families.get(input.sessionFamilyId);
    if (!family || family.accountId !== accountId || family.revoked) return null;
    const at = iso(state.now());
    let device = [...state.devices.values()].find((row) => row.accountId === accountId && row.installationHandle === input.installationHandle);
    if (!device) {
      device = {
        id: randomUUID(),
        accountId,
        installationHandle: input.installationHandle,
        label: null,
        firstAuthenticatedAt: at,
        online: null,
      };
      state.devices.set(device.id, device);
    }
    Object.assign(device, {
      clientKind: input.clientKind,
      osFamily: input.osFamily ?? 'unknown',
      browserFamily: input.browserFamily ?? null,
      lastReportedAppVersion: input.appVersion ?? null,
      lastConnectedAt: at,
      revokedAt: null,
      familyId: family.id,
    });
    return device;
  }

  function revokeDevice(device) {
    if (device.revokedAt === null) device.revokedAt = iso(state.now());
    if (device.familyId) revokeFamily(device.familyId);
  }

  function deleteAccount(accountId) {
    for (const family of state.families.values()) if (family.accountId === accountId) revokeFamily(family.id);
    for (const [id, device] of state.devices) if (device.accountId === accountId) state.devices.delete(id);
    state.accounts.delete(accountId);
  }

  function devicesOf(accountId) {
    return [...state.devices.values()].filter((device) => device.accountId === accountId);
  }

  // The account's workspaces on the service: what the entry screen lists and offers to download.
  function addVault({ ownerId, name, id = randomUUID(), incarnation = randomUUID(), lastUsedAt = null }) {
    if (!state.accounts.has(ownerId)) throw new Error(`no account ${ownerId}`);
    const vault = { id, ownerId, incarnation, name, lastUsedAt };
    state.vaults.set(id, vault);
    return vault;
  }

  function vaultsOf(accountId) {
    return [...state.vaults.values()].filter((vault) => vault.ownerId === accountId);
  }

  function profileOf(account) {
    return {
      id: account.id,
      email: account.email,
      platformRole: account.platformRole,
      awaitingAttachFrom: account.awaitingAttachFrom,
      name: account.name,
    };
  }

  return {
    state,
    iso,
    accountByEmail,
    addAccount,
    openFamily,
    issueAccessToken,
    tokenState,
    authenticate,
    revokeFamily,
    createNativeSession,
    renewNativeSession,
    revokeRefreshToken,
    openAttempt,
    verifyAttempt,
    attemptStatus,
    issueMagicLink,
    signInBrowser,
    registerDevice,
    revokeDevice,
    deleteAccount,
    devicesOf,
    addVault,
    vaultsOf,
    profileOf,
  };
}
