// A stub of the service for tests, on 127.0.0.1. Routes answer what the app
// relies on; switches make a route fail (status and body), hang for a while,
// or drop the connection. Every request is recorded for assertions.
//
//   const service = await startService();
//   service.fault('GET /health', { status: 503, body: { error: 'down' } });
//   service.fault('GET /health', { delayMs: 2000 });
//   service.fault('GET /health', { drop: true });
//   service.clearFaults(); await service.close();
//
// Run on its own with `node tests/service/server.mjs [port]`.
import { createServer } from 'node:http';

export const DEFAULT_PORT = 47615;
const PAGE_ORIGIN = 'app://localhost';

function corsHeaders(request) {
  const origin = request.headers.origin;
  return {
    'access-control-allow-origin': origin === PAGE_ORIGIN ? PAGE_ORIGIN : '*',
    'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type, x-requested-with',
    'access-control-max-age': '600',
    vary: 'origin',
  };
}

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('utf8');
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export async function startService({ port = DEFAULT_PORT, routes = {} } = {}) {
  const faults = new Map();
  const requests = [];
  const table = {
    'GET /health': () => ({ status: 200, body: { ok: true } }),
    ...routes,
  };

  const server = createServer(async (request, response) => {
    const url = new URL(request.url, `http://127.0.0.1:${port}`);
    const key = `${request.method} ${url.pathname}`;
    if (request.method === 'OPTIONS') {
      response.writeHead(204, corsHeaders(request)).end();
      return;
    }
    const body = await readBody(request);
    requests.push({ method: request.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: request.headers, body });

    const fault = faults.get(key);
    if (fault?.delayMs) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
    if (fault?.drop) {
      request.socket.destroy();
      return;
    }
    const handler = table[key];
    const answer = fault?.status
      ? { status: fault.status, body: fault.body ?? { error: 'fault' } }
      : handler
        ? await handler({ request, url, body, requests })
        : { status: 404, body: { error: 'not_found' } };
    response.writeHead(answer.status, { 'content-type': 'application/json', ...corsHeaders(request), ...(answer.headers ?? {}) });
    response.end(answer.body === undefined ? '' : JSON.stringify(answer.body));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });

  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    route(key, handler) {
      table[key] = handler;
    },
    fault(key, spec) {
      faults.set(key, spec);
    },
    clearFaults() {
      faults.clear();
    },
    close() {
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
