// `make demo`: try the app on one machine without the real service. It starts
// the service stub on the test build's port with one demo account, prints the
// account, and opens the test build's app against it. Run through scripts/demo,
// which puts it under scripts/with-test-keyring: a private session bus and
// keyring and a throwaway HOME, and the app gets fresh folders of its own, so
// nothing touches the user's keyring or data.
//
// The app is started through WebKitWebDriver (as the end-to-end tests start
// it); the session is printed so that page script can be run in the demo's
// window. Closing the window ends the demo, as do Ctrl-C and, with
// `--life <seconds>`, the end of that time after the window opened.
//
//   make demo
//   scripts/demo --life 60
import { DEFAULT_PORT, startService } from '../tests/service/server.mjs';

const DEMO_ACCOUNT = { email: 'demo@halvane.test', password: 'halvane-demo', name: 'Demo' };

function lifeSeconds(args) {
  const at = args.indexOf('--life');
  if (at === -1) return null;
  const seconds = Number(args[at + 1]);
  if (!Number.isFinite(seconds) || seconds <= 0) {
    console.error('demo: --life wants a number of seconds');
    process.exit(2);
  }
  return seconds;
}

const life = lifeSeconds(process.argv.slice(2));
if (!process.env.HALVANE_TEST_KEYRING_PASSWORD) {
  console.error('demo: run it through scripts/demo (make demo), which gives it a private keyring');
  process.exit(2);
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.error('demo: no display; on a machine without one: xvfb-run -a make demo');
  process.exit(2);
}

// Whatever was started ends with the demo (the harness cleans up on exit).
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

// What the app asks the stub, one line a request: never a header or a body,
// which is where tokens and passwords travel.
const service = await startService({
  port: DEFAULT_PORT,
  onAnswer: (request) => {
    if (request.method === 'OPTIONS') return;
    console.log(`stub: ${request.method} ${request.path}${request.action ? ` ${request.action}` : ''} -> ${request.status}`);
  },
});
service.addAccount(DEMO_ACCOUNT);
console.log(`demo: the service stub listens on ${service.origin}`);
console.log(`demo: account e-mail ${DEMO_ACCOUNT.email}`);
console.log(`demo: account password ${DEMO_ACCOUNT.password}`);

const { launchApp } = await import('../tests/e2e/harness.mjs');
const app = await launchApp();
console.log(`demo: the app is open (WebDriver session ${app.session} on ${app.driverAddress})`);

let status;
if (life === null) {
  status = await app.exitStatus(Infinity);
} else {
  const ended = await Promise.race([app.exitStatus(Infinity), new Promise((resolve) => setTimeout(() => resolve(null), life * 1000))]);
  status = ended ?? (await app.close());
}
console.log(`demo: the app ended with status ${status}`);
await service.close();
process.exit(0);
