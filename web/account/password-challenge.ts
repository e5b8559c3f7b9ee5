// The verification step in front of a password sign-in. The app announces
// the attempt with a challenge derived from a secret only it knows (the
// verifier); when the service asks for verification, the user confirms the
// attempt on a page of the service in the system browser while the app polls
// the attempt's status with the verifier, which proves it made the attempt.
// The verifier leaves the app only in the polls and in the sign-in itself,
// never with the announcement, and is never stored.

import { openUrl } from '../bridge/shell/opener';
import { base64UrlEncode } from '../lib/base64url';
import { API_URL, apiFetch, requestWithin, type ServiceFetch } from '../sync';
import { discardBody } from './discard-body';

/** The service may keep an attempt open this long after the page was opened. */
export const VERIFICATION_DEADLINE_MS = 120_000;
/** Time between two status polls. */
export const STATUS_POLL_INTERVAL_MS = 4_000;
export const VERIFIER_BYTES = 32;
/** The announcement and the sign-in itself each get this long to answer. */
export const SIGN_IN_REQUEST_TIMEOUT_MS = 30_000;

export const ATTEMPTS_PATH = '/api/auth/password-attempts';
/** Verification pages live below this path of the service origin. */
export const VERIFICATION_PAGE_PREFIX = '/auth/password-attempts/';

export const VERIFICATION_UNAVAILABLE = 'Sign-in verification is temporarily unavailable. Please try again.';
export const VERIFICATION_EXPIRED = 'Verification expired. Please start sign-in again.';
export const INVALID_DESTINATION = 'Invalid verification destination';

/** What a verified attempt adds to the sign-in input. */
export interface VerificationResult {
  passwordAttemptId: string;
  passwordVerifier: string;
}

export interface ChallengeDependencies {
  /** Requests to the service origin. */
  fetch: ServiceFetch;
  randomBytes(count: number): Uint8Array;
  sha256(bytes: Uint8Array<ArrayBuffer>): Promise<Uint8Array> | Uint8Array;
  /** Shows the verification page to the user. */
  open(url: string): Promise<void> | void;
  /** A delay; a timer when not given. */
  wait?(ms: number): Promise<void>;
  /** Ends the attempt: the request or wait under way rejects with an AbortError. */
  signal?: AbortSignal;
}

const JSON_POST = { method: 'POST', headers: { 'Content-Type': 'application/json' } } as const;

const timerWait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Rejects with the signal's reason once it is aborted; never settles otherwise. */
function whenAborted(signal: AbortSignal | undefined): Promise<never> {
  return new Promise((_resolve, reject) => {
    if (signal === undefined) return;
    if (signal.aborted) reject(signal.reason);
    else signal.addEventListener('abort', () => reject(signal.reason), { once: true });
  });
}

/** The verifier (base64url of the random bytes) and its S256 challenge (base64url of SHA-256 of the verifier's characters). */
export async function verifierAndChallenge(
  deps: Pick<ChallengeDependencies, 'randomBytes' | 'sha256'>,
): Promise<{ verifier: string; challenge: string }> {
  const verifier = base64UrlEncode(deps.randomBytes(VERIFIER_BYTES));
  const challenge = base64UrlEncode(await deps.sha256(new TextEncoder().encode(verifier)));
  return { verifier, challenge };
}

async function readObject(response: Response): Promise<Record<string, unknown> | null> {
  try {
    const body: unknown = await response.json();
    return typeof body === 'object' && body !== null && !Array.isArray(body) ? (body as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/**
 * Runs the verification for a sign-in as `email`: answers nothing when the
 * service needs none, the verified attempt otherwise, or throws one of the
 * messages above (network failures of the fetch come through as they are).
 */
export async function runPasswordChallenge(email: string, deps: ChallengeDependencies): Promise<VerificationResult | undefined> {
  const { signal } = deps;
  const wait = (ms: number) => Promise.race([(deps.wait ?? timerWait)(ms), whenAborted(signal)]);
  const { verifier, challenge } = await verifierAndChallenge(deps);

  const attempt = await requestWithin(deps.fetch, SIGN_IN_REQUEST_TIMEOUT_MS, signal, VERIFICATION_UNAVAILABLE, async (fetch) => {
    const announced = await fetch(ATTEMPTS_PATH, { ...JSON_POST, body: JSON.stringify({ email, challenge }) });
    if (!announced.ok) {
      discardBody(announced);
      throw new Error(VERIFICATION_UNAVAILABLE);
    }
    return readObject(announced);
  });
  if (attempt === null) throw new Error(VERIFICATION_UNAVAILABLE);
  if (attempt.required !== true) return undefined;
  const { verificationUrl } = attempt;
  // An id written as a number is the same attempt.
  const attemptId = typeof attempt.attemptId === 'number' && Number.isFinite(attempt.attemptId) ? String(attempt.attemptId) : attempt.attemptId;
  if (typeof verificationUrl !== 'string' || typeof attemptId !== 'string' || attemptId === '') throw new Error(VERIFICATION_UNAVAILABLE);

  signal?.throwIfAborted();
  await deps.open(verificationUrl);

  // A POST, so the verifier travels in the body and never in an address that servers and proxies log.
  const statusPath = `${ATTEMPTS_PATH}/${encodeURIComponent(attemptId)}/status`;
  const deadline = Date.now() + VERIFICATION_DEADLINE_MS;
  while (Date.now() < deadline) {
    // A poll that does not answer is cut at the deadline, not left to hold the sign-in.
    const verified = await requestWithin(deps.fetch, deadline - Date.now(), signal, VERIFICATION_EXPIRED, async (fetch) => {
      const response = await fetch(statusPath, { ...JSON_POST, body: JSON.stringify({ verifier }) });
      if (!response.ok) {
        discardBody(response);
        throw new Error(VERIFICATION_EXPIRED);
      }
      return (await readObject(response))?.verified === true;
    });
    if (verified) return { passwordAttemptId: attemptId, passwordVerifier: verifier };
    await wait(STATUS_POLL_INTERVAL_MS);
  }
  throw new Error(VERIFICATION_EXPIRED);
}

/**
 * Opens a verification page in the system browser, and only one: an address
 * of the service origin below the verification path. Origins are compared
 * parsed, never as text, so "http://service@elsewhere/…" is elsewhere.
 */
export async function openVerificationPage(address: string): Promise<void> {
  let url: URL;
  try {
    // An address given as a path is one of the service's.
    url = new URL(address, API_URL);
  } catch {
    throw new Error(INVALID_DESTINATION);
  }
  if (url.origin !== new URL(API_URL).origin || !url.pathname.startsWith(VERIFICATION_PAGE_PREFIX)) throw new Error(INVALID_DESTINATION);
  try {
    await openUrl(url.href);
  } catch (error) {
    // The host answers a plain text; the sentence names no secret (the address holds only the attempt's id).
    throw new Error(`The verification page could not be opened in your browser: ${String(error)}`);
  }
}

async function platformSha256(bytes: Uint8Array<ArrayBuffer>): Promise<Uint8Array> {
  return new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
}

/** The desktop's dependencies: the API fetch, the platform's generator and digest, the system browser. */
export function desktopChallengeDependencies(): ChallengeDependencies {
  return {
    fetch: apiFetch,
    randomBytes: (count) => globalThis.crypto.getRandomValues(new Uint8Array(count)),
    sha256: platformSha256,
    open: openVerificationPage,
  };
}

export function desktopPasswordChallenge(email: string, signal?: AbortSignal): Promise<VerificationResult | undefined> {
  return runPasswordChallenge(email, { ...desktopChallengeDependencies(), signal });
}
