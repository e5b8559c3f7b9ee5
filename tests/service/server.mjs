// A stub of the service for tests and `make demo`, on 127.0.0.1: a stateful
// fake of the requests the app sends for sign-in, the account session, device
// sessions, devices, the account page, the server export and the entry
// screen's workspace list and download links (routes.mjs,
// rpc.mjs, model.mjs). Every request is recorded; switches make a route or an
// RPC action fail for a while.
//
//   const service = await startService();            // the test build's port
//   const service = await startService({ port: 0 }); // any free port (vitest)
//   const demo = service.addAccount({ email: 'a@example.test', password: 'pw' });
//   service.signInBrowser(demo.id);                   // what "/api/auth/token" answers
//   service.fault('POST /api/rpc/run register_device', { status: 503, times: 2 });
//   service.fault('POST /api/auth/sign-out', { delayMs: 6000 });
//   service.fault('POST /api/auth/native-session/renew', { drop: 'after' });
//   service.fault('GET /api/export', { drop: 'mid-body' });
//   service.fault('GET /api/vaults/:id/bootstrap/:token/:page', { status: 503, times: 1, params: { page: 1 } });
//   service.route('GET /api/export', () => ({ status: 200, bytes: Buffer.from('<html>') }));
//   service.setTokenPlacement('data');                // sign-in token in data, not metadata ('both', 'none')
//   service.addVault({ ownerId: demo.id, name: 'Team' }); // listed by "GET /api/vaults"
//   service.editVaultRow(vault.id, 'actions', { id: 'a1', title: 'x' }); // another client's edit (vaults.mjs)
//   service.answerVaultRuns(vault.id, { code: 'action_rejected' }); // how the next delivery is answered (vault-writes.mjs)
//   service.answerPublications({ code: 'vault_already_exists' }); // how the next publication is answered (vault-publication.mjs)
//   service.setWorkspaceEntry({ downloads: {} });     // what "GET /api/workspace-entry" answers
//   service.reset(); await service.close();
//
// Fault keys are "METHOD /path" as the route is written (":id" for a path
// part) or, for the RPC, "POST /api/rpc/run <action>"; a spec holds
// `status` (answered without running the route), `delayMs` (waited before the
// route runs), `drop` ("before" or true: the connection is cut instead of
// running the route; "after": the route runs, then the connection is cut
// before anything is sent; "mid-body": the headers and the first half of the
// body are sent, then the connection is cut), `times` (how many requests it
// applies to; every one when absent) and `params` (only requests whose path
// parts have these values, e.g. { page: 1 } for the second snapshot page).
//
// Run on its own with `node tests/service/server.mjs [port]`.
import { createServer } from 'node:http';
import { createModel, TOKEN_PLACEMENTS } from './model.mjs';
import { matchRoute, ROUTES } from './routes.mjs';
import { vaultControls } from './vaults.mjs';
import { prepareVaultWrites, vaultWriteControls } from './vault-writes.mjs';
import { vaultPublicationControls } from './vault-publication.mjs';

export const DEFAULT_PORT = Number(process.env.HALVANE_TEST_SERVICE_PORT) || 47615;
const PAGE_ORIGIN = 'app://localhost';
const RPC_ROUTE = 'POST /api/rpc/run';
const realSetTimeout = setTimeout;
const realClearTimeout = clearTimeout;

function corsHeaders(request) {
  const origin = request.headers.origin;
  return {
    'access-control-allow-origin': origin === PAGE_ORIGIN ? PAGE_ORIGIN : '*',
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type, accept, x-requested-with',
    'access-control-max-age': '600',
    vary: 'origin',
  };
}

async function readText(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

function parseBody(text) {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// An answer's media type and payload: `bytes` go out as they are (a body
// that is not JSON, or JSON spaced as a server writes it), `html` as a page,
// `body` as JSON text.
function encodeAnswer(answer) {
  if (answer.bytes !== undefined) return ['application/octet-stream', Buffer.from(answer.bytes)];
  if (answer.html !== undefined) return ['text/html; charset=utf-8', answer.html];
  return ['application/json', answer.body === undefined ? '' : JSON.stringify(answer.body)];
}

function bearerOf(headers) {
  const match = /^Bearer (.+)$/.exec(headers.authorization ?? '');
  return match ? match[1] : null;
}

/**
 * Starts the stub. `routes` adds or replaces routes ("METHOD /path" to a
 * handler of the request context); `onAnswer` sees every recorded request
 * once it is answered (the demo prints them).
 */
export async function startService({ port = DEFAULT_PORT, routes = {}, onAnswer } = {}) {
  await prepareVaultWrites();
  let model = createModel();
  const faults = new Map();
  const requests = [];
  const table = { ...ROUTES, ...routes };
  const waits = new Set();
  let origin = '';

  // The fault of a request, counted down; the action's own before the route's.
  // A fault with `params` applies only to the requests whose path parts are those.
  function takeFault(keys, params = {}) {
    for (const key of keys) {
      const fault = faults.get(key);
      if (!fault) continue;
      if (fault.spec.params && Object.entries(fault.spec.params).some(([name, value]) => params[name] !== String(value))) continue;
      if (fault.left !== undefined && --fault.left <= 0) faults.delete(key);
      return fault.spec;
    }
    return null;
  }

  // A delay ends early when the stub closes (answering false), so a held
  // request never keeps it open.
  function wait(ms) {
    return new Promise((resolve) => {
      const entry = { resolve };
      entry.timer = realSetTimeout(() => {
        waits.delete(entry);
        resolve(true);
      }, ms);
      waits.add(entry);
    });
  }

  async function answerRequest(request, response) {
    const url = new URL(request.url, origin);
    const text = await readText(request);
    const body = parseBody(text);
    const record = {
      method: request.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: request.headers,
      text,
      body,
      // When it arrived (milliseconds since the epoch), for tests that time a recovery.
      at: Date.now(),
    };
    requests.push(record);
    const finish = (status, headers, payload) => {
      record.status = status;
      response.writeHead(status, { 'cache-control': 'no-store', ...corsHeaders(request), ...headers });
      response.end(payload);
      onAnswer?.(record);
    };
    if (request.method === 'OPTIONS') return finish(204, {}, undefined);

    const route = matchRoute(table, request.method, url.pathname);
    record.route = route?.key ?? `${request.method} ${url.pathname}`;
    if (record.route === RPC_ROUTE && typeof body?.action === 'string') record.action = body.action;
    const keys = [record.action && `${RPC_ROUTE} ${record.action}`, record.route, `${request.method} ${url.pathname}`].filter(Boolean);
    const fault = takeFault(keys, route?.params);

    if (fault?.delayMs && !(await wait(fault.delayMs))) return undefined;
    if (fault?.drop === true || fault?.drop === 'before') {
      record.dropped = 'before';
      request.socket.destroy();
      return undefined;
    }
    let answer;
    if (fault?.status) {
      answer = { status: fault.status, body: fault.body ?? { error: 'fault' } };
    } else if (route) {
      answer = await route.handler({ request, url, body, text, params: route.params, bearer: bearerOf(request.headers), model, origin, requests });
    } else {
      answer = { status: 404, body: { error: 'not_found' } };
    }
    if (fault?.drop === 'after') {
      record.dropped = 'after';
      record.status = answer.status;
      request.socket.destroy();
      return undefined;
    }
    const [type, payload] = encodeAnswer(answer);
    if (fault?.drop === 'mid-body') {
      // Headers promising the whole body, half of it, then the cut.
      record.dropped = 'mid-body';
      record.status = answer.status;
      const bytes = Buffer.from(payload);
      response.writeHead(answer.status, {
        'cache-control': 'no-store',
        ...corsHeaders(request),
        'content-type': type,
        ...answer.headers,
        'content-length': bytes.length,
      });
      response.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => request.socket.destroy());
      return undefined;
    }
    return finish(answer.status, { 'content-type': type, ...answer.headers }, payload);
  }

  const server = createServer((request, response) => {
    answerRequest(request, response).catch((error) => {
      if (!response.headersSent) response.writeHead(500, { 'content-type': 'text/plain' });
      response.end(String(error?.message ?? error));
    });
  });

  // Longer than a client's pause between requests while it stores a large answer:
  // a kept-alive socket closed under it would cut the next request.
  server.keepAliveTimeout = 60_000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    requests,
    get model() {
      return model;
    },
    /** The recorded requests of a route key, or of "POST /api/rpc/run <action>". */
    requestsTo(key) {
      return requests.filter((r) => r.route === key || (r.action !== undefined && `${r.route} ${r.action}` === key));
    },
    route(key, handler) {
      table[key] = handler;
    },
    fault(key, spec) {
      faults.set(key, { spec, left: spec.times });
    },
    clearFaults() {
      faults.clear();
    },
    /** Forgets every account, token, session, fault, record and added route. */
    reset() {
      model = createModel();
      for (const key of Object.keys(table)) delete table[key];
      Object.assign(table, ROUTES, routes);
      faults.clear();
      requests.length = 0;
    },

    addAccount: (options) => model.addAccount(options),
    account: (id) => model.state.accounts.get(id) ?? null,
    issueAccessToken: (accountId, options) => model.issueAccessToken(accountId, options),
    tokenState: (token) => model.tokenState(token),
    signInBrowser: (accountId) => model.signInBrowser(accountId),
    signOutBrowser() {
      if (model.state.browserSession) model.revokeFamily(model.state.browserSession.familyId);
    },
    verifyAttempt: (attemptId) => model.verifyAttempt(attemptId),
    issueMagicLink: (email, options) => model.issueMagicLink(email, options),
    devices: (accountId) => model.devicesOf(accountId),
    family: (familyId) => model.state.families.get(familyId) ?? null,
    /** The reply recorded for a native-session operation id (what every repeat of it answers), or null. */
    operationReply: (operationId) => model.state.operations.get(operationId)?.answer.body ?? null,
    revokeFamily: (familyId) => model.revokeFamily(familyId),
    setTokenPlacement(placement) {
      if (!TOKEN_PLACEMENTS.includes(placement)) throw new Error(`token placement is one of ${TOKEN_PLACEMENTS.join(', ')}`);
      model.state.tokenPlacement = placement;
    },
    setAccessTokenLife(ms) {
      model.state.accessTokenLifeMs = ms;
    },
    setRelease({ clientKind, osFamily, channel = 'stable', version }) {
      model.state.releases.set(`${clientKind}/${osFamily}/${channel}`, version);
    },
    addVault: (options) => model.addVault(options),
    vault: (id) => model.state.vaults.get(id) ?? null,
    ...vaultControls(() => model),
    ...vaultWriteControls(() => model),
    ...vaultPublicationControls(() => model),
    /** What "/api/workspace-entry" answers from now on (any JSON value). */
    setWorkspaceEntry(answer) {
      model.state.workspaceEntry = answer;
    },

    close() {
      for (const entry of waits) {
        realClearTimeout(entry.timer);
        entry.resolve(false);
      }
      waits.clear();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const port = Number(process.argv[2] ?? DEFAULT_PORT);
  const service = await startService({ port });
  console.log(`service stub listening on ${service.origin}`);
}
