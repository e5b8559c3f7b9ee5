// The updater's download host for the end-to-end tests: HTTPS on 127.0.0.1
// with the certificate tests/service/make-update-keys made, answering the
// release manifest and packages the test sets, with faults (a status, slow
// chunks, no Content-Length) and a log of the paths asked for.
import { createServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export const DOWNLOAD_PORT = Number(process.env.HALVANE_TEST_DOWNLOAD_PORT) || 47616;
export const DOWNLOAD_ORIGIN = `https://127.0.0.1:${DOWNLOAD_PORT}`;
export const MANIFEST_PATH = '/desktop/latest.json';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Starts the stub with the certificate of `keys` (a make-update-keys folder).
 * `serve(path, answer)` sets what a path answers: {status, json | bytes,
 * chunks (pieces sent apart), delayMs (before each piece), chunked (no
 * Content-Length)}; unknown paths answer 404.
 */
export async function startDownloadStub(keys, port = DOWNLOAD_PORT) {
  const answers = new Map();
  const requests = [];
  const server = createServer(
    { cert: readFileSync(join(keys, 'server.pem')), key: readFileSync(join(keys, 'server.key')) },
    async (request, response) => {
      const path = new URL(request.url, DOWNLOAD_ORIGIN).pathname;
      requests.push(path);
      const answer = answers.get(path);
      if (answer === undefined) {
        response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
        return;
      }
      const body = answer.json !== undefined ? Buffer.from(JSON.stringify(answer.json)) : Buffer.from(answer.bytes ?? '');
      const headers = { 'Content-Type': answer.json !== undefined ? 'application/json' : 'application/octet-stream' };
      if (!answer.chunked) headers['Content-Length'] = String(body.length);
      response.writeHead(answer.status ?? 200, headers);
      const pieces = Math.max(1, answer.chunks ?? 1);
      const size = Math.ceil(body.length / pieces);
      for (let at = 0; at < body.length || at === 0; at += size) {
        if (answer.delayMs) await sleep(answer.delayMs);
        if (response.destroyed) return;
        response.write(body.subarray(at, at + size));
        if (body.length === 0) break;
      }
      response.end();
    },
  );
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    origin: `https://127.0.0.1:${port}`,
    requests,
    serve(path, answer) {
      answers.set(path, answer);
    },
    reset() {
      answers.clear();
      requests.length = 0;
    },
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
