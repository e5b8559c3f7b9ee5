// The stub's routes: every request the app sends for sign-in, the account
// session, device sessions, devices, the account page and the server export.
// A handler gets the parsed request and the model and answers {status, body}
// (JSON), {status, html} for the one page a person opens (the password
// attempt's verification page), or {status, bytes} for a body sent byte for
// byte (a route a test overrides with what a server or a proxy might send).
import { runRpc } from './rpc.mjs';
import { VAULT_ROUTES } from './vaults.mjs';
import { VAULT_WRITE_ROUTES } from './vault-writes.mjs';
import { VAULT_PUBLICATION_ROUTES } from './vault-publication.mjs';

const CHALLENGE = /^[A-Za-z0-9_-]{43}$/;
const NAME_MAX = 120;
const unauthenticated = { status: 401, body: { error: 'unauthenticated' } };

function accountFields(account) {
  return { id: account.id, email: account.email, name: account.name, themeMode: account.themeMode };
}

// Routes whose answer depends on the bearer token only reach their handler
// with a good one.
const withBearer = (handler) => (ctx) => {
  const who = ctx.model.authenticate(ctx.bearer);
  return who ? handler(ctx, who) : unauthenticated;
};

function verificationPage(attempt, done) {
  const title = done ? 'Sign-in verified' : 'Verify this sign-in';
  const body = done
    ? '<p>Verified. You can return to Halvane.</p>'
    : `<p>Someone is signing in to Halvane as ${escapeHtml(attempt.email)}.</p>
       <form method="post"><button type="submit">This is me</button></form>`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head><body><h1>${title}</h1>${body}</body></html>`;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export const ROUTES = {
  'GET /health': () => ({ status: 200, body: { ok: true } }),

  // The browser-style session: what a signed-in browser of this machine has.
  'GET /api/auth/token': ({ model }) => {
    const session = model.state.browserSession;
    const account = session && model.state.accounts.get(session.accountId);
    if (!account) return unauthenticated;
    const { token } = model.issueAccessToken(account.id, { familyId: session.familyId });
    return {
      status: 200,
      body: {
        token,
        device_session_family_id: session.familyId,
        user: {
          id: account.id,
          email: account.email,
          platform_role: account.platformRole,
          awaiting_attach_from: account.awaitingAttachFrom,
        },
      },
    };
  },
  'POST /api/auth/sign-out': ({ model }) => {
    const session = model.state.browserSession;
    if (session) model.revokeFamily(session.familyId);
    return { status: 200, body: {} };
  },

  'POST /api/auth/password-attempts': ({ model, body, origin }) => {
    if (typeof body?.email !== 'string' || !CHALLENGE.test(String(body?.challenge))) {
      return { status: 400, body: { error: 'invalid_attempt' } };
    }
    const attempt = model.openAttempt(body.email, body.challenge);
    if (!attempt.required) return { status: 200, body: { required: false } };
    const verificationUrl = `${origin}/auth/password-attempts/${encodeURIComponent(attempt.id)}`;
    return { status: 200, body: { required: true, verificationUrl, attemptId: attempt.id } };
  },
  // A POST with the verifier in the body: in an address it would end up in logs.
  'POST /api/auth/password-attempts/:id/status': ({ model, params, body }) => model.attemptStatus(params.id, body?.verifier),
  'GET /auth/password-attempts/:id': ({ model, params }) => {
    const attempt = model.state.attempts.get(params.id);
    return attempt ? { status: 200, html: verificationPage(attempt, attempt.verified) } : { status: 404, html: 'Not found' };
  },
  'POST /auth/password-attempts/:id': ({ model, params }) => {
    const attempt = model.state.attempts.get(params.id);
    return attempt && model.verifyAttempt(params.id)
      ? { status: 200, html: verificationPage(attempt, true) }
      : { status: 410, html: 'This sign-in attempt has expired.' };
  },

  'POST /api/auth/native-session': ({ model, bearer, body }) => model.createNativeSession(bearer, body?.operationId),
  'POST /api/auth/native-session/renew': ({ model, body }) => model.renewNativeSession(body?.refreshToken, body?.operationId),
  'POST /api/auth/native-session/revoke': ({ model, body }) => model.revokeRefreshToken(body?.refreshToken),
  'POST /api/auth/native-session/revoke-source': withBearer(({ model }, who) => {
    model.revokeFamily(who.familyId);
    return { status: 204 };
  }),

  'POST /api/rpc/run': ({ model, body, bearer }) => runRpc(model, body, bearer),

  'GET /api/account': withBearer((_ctx, who) => ({ status: 200, body: accountFields(who.account) })),
  'PATCH /api/account': withBearer(({ body }, who) => {
    const name = body?.name;
    if (name !== null && (typeof name !== 'string' || name.length > NAME_MAX)) {
      return { status: 422, body: { error: `A name has at most ${NAME_MAX} characters.` } };
    }
    who.account.name = name;
    return { status: 200, body: accountFields(who.account) };
  }),

  'GET /api/releases/available': ({ model, url }) => {
    const kind = url.searchParams.get('client_kind');
    const os = url.searchParams.get('os_family');
    const channel = url.searchParams.get('channel') ?? 'stable';
    const version = model.state.releases.get(`${kind}/${os}/${channel}`) ?? null;
    return { status: 200, body: { available: version !== null, version } };
  },

  // The entry screen: the download links for other devices, and the signed-in account's own workspaces.
  'GET /api/workspace-entry': ({ model }) => ({ status: 200, body: model.state.workspaceEntry }),
  // The owner's vault list and each vault's feed (vaults.mjs).
  ...VAULT_ROUTES,
  ...VAULT_WRITE_ROUTES,
  ...VAULT_PUBLICATION_ROUTES,

  'GET /api/export': withBearer(({ model }, who) => ({
    status: 200,
    headers: { 'content-disposition': 'attachment; filename="halvane-server-export.json"' },
    body: { format: 'halvane-server-export', account: accountFields(who.account), exported_at: model.iso(model.state.now()) },
  })),
};

// "METHOD /path/:name/…" patterns, matched segment by segment.
export function matchRoute(table, method, pathname) {
  const exact = `${method} ${pathname}`;
  if (Object.hasOwn(table, exact)) return { key: exact, handler: table[exact], params: {} };
  const segments = pathname.split('/');
  for (const [key, handler] of Object.entries(table)) {
    const [routeMethod, pattern] = key.split(' ');
    if (routeMethod !== method || !pattern.includes('/:')) continue;
    const parts = pattern.split('/');
    if (parts.length !== segments.length) continue;
    const params = {};
    const matches = parts.every((part, i) => {
      if (!part.startsWith(':')) return part === segments[i];
      if (segments[i] === '') return false;
      try {
        params[part.slice(1)] = decodeURIComponent(segments[i]);
        return true;
      } catch {
        return false;
      }
    });
    if (matches) return { key, handler, params };
  }
  return null;
}
