// `make demo` (scripts/demo) with a short life: it starts the stub with the
// demo account, prints the account, opens the app, and a fetchAuthToken run in
// that app's page reaches the stub. It runs under a keyring of its own, so the
// run's record is not touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BINARY, waitFor } from './harness.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '../..');
const LIFE_SECONDS = 10;
const DEMO_WAIT_MS = 60_000;

test('make demo starts, prints the account, and its app reaches the stub', async () => {
  // Not a test process itself: without the runner's marker the harness it uses stays a plain library.
  const env = { ...process.env, HALVANE_E2E_BINARY: BINARY };
  delete env.NODE_TEST_CONTEXT;
  const demo = spawn(join(ROOT, 'scripts/demo'), ['--life', String(LIFE_SECONDS)], {
    cwd: ROOT,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let output = '';
  demo.stdout.on('data', (chunk) => (output += chunk));
  demo.stderr.on('data', (chunk) => (output += chunk));
  const exited = new Promise((resolve) => demo.on('exit', (status) => resolve(status)));
  try {
    const opened = await waitFor(() => /WebDriver session (\S+) on (\S+)\)/.exec(output), {
      timeout: DEMO_WAIT_MS,
      what: `the demo's app:\n${output}`,
    });
    assert.match(output, /account e-mail demo@halvane\.test/);
    assert.match(output, /account password \S+/);

    const [, session, driver] = opened;
    const response = await fetch(`${driver}/session/${session}/execute/async`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        script: `const done = arguments[arguments.length - 1];
          window.__HALVANE_TEST__.account.fetchAuthToken().then((answer) => done(answer.result), (error) => done(String(error)));`,
        args: [],
      }),
    });
    // The demo's browser session is signed out: the stub answered, and said so.
    assert.equal((await response.json()).value, 'unauthenticated');
    await waitFor(() => output.includes('stub: GET /api/auth/token -> 401'), { what: 'the request in the demo output' });

    assert.equal(await exited, 0, output);
    assert.match(output, /the app ended with status 0/);
  } finally {
    if (demo.exitCode === null) process.kill(-demo.pid, 'SIGTERM');
  }
});
