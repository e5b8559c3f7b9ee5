// Handling the sign-in links the window is opened with and those opened while
// it runs. A link is handled once at a time (by its address); a start-up link
// once per window session (by the seen marker), so the reload after a
// redemption does not redeem the same link again although the host still
// holds it as the current link.

import { desktopBridge } from '../../bridge/desktop-bridge';
import { traceBootStep } from '../../lib/boot-trace';
import { Sha256Hasher } from '../../lib/sha256';
import { outcomeAnswer, refusalAnswer, type SignInLinkOutcome } from './sign-in-link-answers';
import { parseSignInLink } from './sign-in-link';
import { setSignInLinkToast } from './sign-in-link-toast-state';
import { redeemSignInLink } from './redeem-sign-in-link';

/** The host's links: those the app was opened with, and a subscription to later ones. */
export interface SignInLinkSource {
  current(): Promise<readonly string[] | null>;
  listen(handler: (urls: readonly string[]) => void): Promise<() => void>;
}

export type RedeemSignInLink = (token: string) => Promise<SignInLinkOutcome>;

export const SEEN_MARKER_KEY = 'kest:signInLink:seen';
const MARKER_LENGTH = 16;

// The marker names the token without keeping any of it: the last 16 hex
// digits of its SHA-256, compared only with the same digest of a later link.
function seenMarker(token: string): string {
  return new Sha256Hasher().update(new TextEncoder().encode(token)).digestHex().slice(-MARKER_LENGTH);
}

function readSeenMarker(): string | null {
  try {
    return window.sessionStorage.getItem(SEEN_MARKER_KEY);
  } catch {
    return null;
  }
}

function writeSeenMarker(marker: string): void {
  try {
    window.sessionStorage.setItem(SEEN_MARKER_KEY, marker);
  } catch {
    // Without session storage a reload may show the start-up link's answer again; it never signs in twice.
  }
}

// The last link of the list that parses, with its token.
function lastSignInLink(urls: readonly string[] | null): { url: string; token: string } | null {
  if (!Array.isArray(urls)) return null;
  for (let i = urls.length - 1; i >= 0; i -= 1) {
    const url = urls[i];
    const token = typeof url === 'string' ? parseSignInLink(url) : null;
    if (token !== null) return { url, token };
  }
  return null;
}

// An error's text with the token and its dot-separated parts blotted out:
// whatever failed, no piece of the link reaches the trace.
function messageWithoutToken(error: unknown, token: string): string {
  let message = error instanceof Error ? error.message : String(error);
  // The whole token first, then its parts (short ones would blot out ordinary words).
  for (const piece of [token, ...token.split('.').filter((part) => part.length >= 4)]) message = message.replaceAll(piece, '[link]');
  return message;
}

/**
 * Starts handling links: subscribes first (so no link opened meanwhile is
 * missed), then handles the links the app was opened with. `gate` must
 * settle before any link is redeemed. Answers the function that stops
 * listening; a failed subscription rejects.
 */
export async function listenForSignInLinks(
  links?: SignInLinkSource,
  redeem: RedeemSignInLink = redeemSignInLink,
  gate: Promise<unknown> = Promise.resolve(),
): Promise<() => void> {
  const source = links ?? (await desktopBridge()).signInLinks;
  const handling = new Set<string>();

  async function handle(urls: readonly string[] | null, opened: boolean): Promise<void> {
    const link = lastSignInLink(urls);
    if (link === null || handling.has(link.url)) return;
    const marker = seenMarker(link.token);
    if (!opened && readSeenMarker() === marker) return;

    // All before the first await, so a second delivery of the same link finds it taken.
    handling.add(link.url);
    writeSeenMarker(marker);
    setSignInLinkToast({ kind: 'working' });
    traceBootStep('signInLink.received', { opened });
    try {
      await gate;
      const outcome = await redeem(link.token);
      traceBootStep('signInLink.outcome', { kind: outcome.kind, reason: outcome.kind === 'refused' ? outcome.reason : null });
      const answer = outcomeAnswer(outcome);
      // A sign-in leaves the toast as it is: the window reloads.
      if (answer !== null) setSignInLinkToast({ kind: 'answered', ...answer, refused: outcome.kind === 'refused' });
    } catch (error) {
      traceBootStep('signInLink.error', { message: messageWithoutToken(error, link.token) });
      setSignInLinkToast({ kind: 'answered', ...refusalAnswer('unusable'), refused: true });
    } finally {
      handling.delete(link.url);
    }
  }

  const stop = await source.listen((urls) => void handle(urls, true));
  let current: readonly string[] | null;
  try {
    current = await source.current();
  } catch (error) {
    // Later links still arrive; only those the app was opened with are lost.
    traceBootStep('signInLink.listenError', { message: String(error) });
    return stop;
  }
  void handle(current, false);
  return stop;
}
