// Error reporting as start-up, sign-in and background work see it. There is
// no error-reporting client in this build: failures and captured errors are
// kept in memory for this page (nothing leaves the device), and consent comes
// from the lookup seam, which answers "off", so reporting never starts.

import { traceFailure } from '../lib/boot-trace';
import { readPrivacyConsent } from './privacy-consent';

export interface StartupFailure {
  code: string;
  stage: string;
  /** ISO 8601, UTC. */
  at: string;
}

/** An error handed to the error-reporting client by work that shows no error itself. */
export interface ClientError {
  message: string;
  /** ISO 8601, UTC. */
  at: string;
}

/** The page keeps at most this many failures, and as many captured errors, the newest. */
const KEPT_FAILURES = 50;
// Events after which the signed-in account, or what may be known about it, has changed.
const CONSENT_EVENTS = ['online', 'focus', 'kest:auth-changed', 'kest:vault-account-changed'] as const;

const failures: StartupFailure[] = [];
const clientErrors: ClientError[] = [];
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

/** Captures an error for error reporting: its text is kept with the failures of this page. */
export function reportClientError(error: unknown): void {
  clientErrors.push({ message: errorText(error), at: new Date().toISOString() });
  if (clientErrors.length > KEPT_FAILURES) clientErrors.splice(0, clientErrors.length - KEPT_FAILURES);
}

export function recordedClientErrors(): readonly ClientError[] {
  return [...clientErrors];
}

// The host rejects with plain strings, the interface with errors.
function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  try {
    return String(error);
  } catch {
    return Object.prototype.toString.call(error);
  }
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
