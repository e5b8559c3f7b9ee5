// Error reporting as start-up and sign-in see it. There is no error-reporting
// client in this build: failures are kept in memory for this page (nothing
// leaves the device), and consent comes from the lookup seam, which answers
// "off", so reporting never starts.

import { traceFailure } from '../lib/boot-trace';
import { readPrivacyConsent } from './privacy-consent';

export interface StartupFailure {
  code: string;
  stage: string;
  /** ISO 8601, UTC. */
  at: string;
}

/** The page keeps at most this many failures, the newest. */
const KEPT_FAILURES = 50;
// Events after which the signed-in account, or what may be known about it, has changed.
const CONSENT_EVENTS = ['online', 'focus', 'kest:auth-changed', 'kest:vault-account-changed'] as const;

const failures: StartupFailure[] = [];
let running = false;
let consentCall = 0;

/** Records a start-up failure, such as "workspace-entry-failed" at the stage "entry". */
export function recordStartupFailure(code: string, stage: string): void {
  failures.push({ code, stage, at: new Date().toISOString() });
  if (failures.length > KEPT_FAILURES) failures.splice(0, failures.length - KEPT_FAILURES);
}

/** A render that failed before error reporting ran; once it runs, it reports the error itself. */
export function reportRenderFailure(): void {
  if (!running) recordStartupFailure('render-startup-failure', 'render');
}

export function recordedStartupFailures(): readonly StartupFailure[] {
  return [...failures];
}

export function isErrorReportingRunning(): boolean {
  return running;
}

/**
 * Re-reads the account's consent and starts or stops error reporting by it.
 * Only the newest call applies: an older lookup that answers later changes
 * nothing. A lookup that fails leaves reporting as it was.
 */
export async function syncErrorReportingConsent(accountId: string | null): Promise<void> {
  const call = ++consentCall;
  let consent;
  try {
    consent = accountId === null ? 'off' : await readPrivacyConsent('error_reporting', accountId);
  } catch (error) {
    traceFailure('settings:consentLookupFailed', error, { preference: 'error_reporting' });
    return;
  }
  if (call !== consentCall) return;
  running = consent === 'on';
}

/**
 * Re-evaluates the consent whenever the account may have changed, at most once
 * per task however many events arrive in it. `accountId` reads the signed-in
 * account at the time of the run (settings sits below the account subsystem,
 * so start-up hands the reader in). Answers the function that stops watching.
 */
export function watchErrorReportingConsent(accountId: () => string | null): () => void {
  let queued = false;
  const run = () => {
    queued = false;
    void syncErrorReportingConsent(accountId());
  };
  const schedule = () => {
    if (queued) return;
    queued = true;
    queueMicrotask(run);
  };
  for (const name of CONSENT_EVENTS) window.addEventListener(name, schedule);
  return () => {
    for (const name of CONSENT_EVENTS) window.removeEventListener(name, schedule);
  };
}
