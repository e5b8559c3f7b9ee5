// The link listener over a fake link source (the host's side) and a fake
// redemption: the order of subscription and start-up links, the gate, one
// handling per address at a time, the seen marker, the toast and the traces.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { beginBootTrace, readBootTraces } from '../../lib/boot-trace';
import type { SignInLinkOutcome } from './sign-in-link-answers';
import { signInLinkToast } from './sign-in-link-toast-state';
import { listenForSignInLinks, SEEN_MARKER_KEY, type SignInLinkSource } from './listen-for-sign-in-links';

vi.mock('../../bridge/desktop-bridge', () => ({
  desktopBridge: async () => {
    throw new Error('the tests hand in their own link source');
  },
}));

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const link = (token: string) => `halvane://auth?token=${encodeURIComponent(token)}`;

// The host's links: `current` and the subscription answer when the test says so.
class FakeLinks implements SignInLinkSource {
  readonly log: string[] = [];
  handler: ((urls: readonly string[]) => void) | null = null;
  readonly currentAnswer = deferred<readonly string[] | null>();
  readonly listenAnswer = deferred<void>();
  stopped = 0;

  async current() {
    this.log.push('current');
    return this.currentAnswer.promise;
  }

  async listen(handler: (urls: readonly string[]) => void) {
    this.log.push('listen');
    await this.listenAnswer.promise;
    this.handler = handler;
    return () => {
      this.stopped += 1;
    };
  }

  deliver(...urls: string[]) {
    this.handler!(urls);
  }
}

// A redemption the test answers, one call at a time.
class FakeRedeem {
  readonly tokens: string[] = [];
  readonly calls: Deferred<SignInLinkOutcome>[] = [];
  readonly redeem = (token: string) => {
    this.tokens.push(token);
    const call = deferred<SignInLinkOutcome>();
    this.calls.push(call);
    return call.promise;
  };
}

const steps = (name: string) => readBootTraces().current.filter((record) => record.step === name);

let links: FakeLinks;
let redeem: FakeRedeem;
beforeEach(() => {
  window.localStorage.clear();
  window.sessionStorage.clear();
  beginBootTrace();
  links = new FakeLinks();
  redeem = new FakeRedeem();
});

// Listening with both host answers given: no start-up links unless `current` says so.
async function listening(current: readonly string[] | null = null, gate: Promise<unknown> = Promise.resolve()) {
  links.listenAnswer.resolve();
  links.currentAnswer.resolve(current);
  const stop = await listenForSignInLinks(links, redeem.redeem, gate);
  await settle();
  return stop;
}

describe('listenForSignInLinks', () => {
  it('subscribes first and reads the start-up links only once subscribed', async () => {
    const started = listenForSignInLinks(links, redeem.redeem);
    await settle();
    expect(links.log).toEqual(['listen']);
    links.listenAnswer.resolve();
    await settle();
    expect(links.log).toEqual(['listen', 'current']);
    links.currentAnswer.resolve([link('start')]);
    const stop = await started;
    await settle();
    expect(redeem.tokens).toEqual(['start']);
    stop();
    expect(links.stopped).toBe(1);
  });

  it('handles a link delivered while the start-up links are still being read', async () => {
    links.listenAnswer.resolve();
    const started = listenForSignInLinks(links, redeem.redeem);
    await settle();
    links.deliver(link('opened'));
    await settle();
    expect(redeem.tokens).toEqual(['opened']);
    links.currentAnswer.resolve(null);
    await started;
    expect(steps('signInLink.received').map((record) => record.detail)).toEqual([{ opened: true }]);
  });

  it('takes the last entry of a list that parses', async () => {
    await listening([link('first'), link('last'), 'halvane://auth?token=', 'https://example.test/']);
    expect(redeem.tokens).toEqual(['last']);
  });

  it('redeems one address once while it is in flight, and again once a redemption threw', async () => {
    await listening();
    links.deliver(link('same'));
    links.deliver(link('same'));
    await settle();
    expect(redeem.tokens).toEqual(['same']);

    redeem.calls[0]!.reject(new Error('boom'));
    await settle();
    links.deliver(link('same'));
    await settle();
    expect(redeem.tokens).toEqual(['same', 'same']);
  });

  it('skips a start-up link this window session handled, but not the same link opened again', async () => {
    await listening([link('start')]);
    redeem.calls[0]!.resolve({ kind: 'signed-in' });
    await settle();

    // The reload after the sign-in: the host still holds the link as current.
    links = new FakeLinks();
    await listening([link('start')]);
    expect(redeem.tokens).toEqual(['start']);
    expect(steps('signInLink.received')).toHaveLength(1);

    links.deliver(link('start'));
    await settle();
    expect(redeem.tokens).toEqual(['start', 'start']);
  });

  it('keeps no piece of the token in the seen marker', async () => {
    const token = 'header.payload-part.signature-part-of-the-token';
    await listening([link(token)]);
    const marker = window.sessionStorage.getItem(SEEN_MARKER_KEY)!;
    expect(marker).toMatch(/^[0-9a-f]{16}$/);
    for (let i = 0; i + 4 <= marker.length; i += 1) expect(token).not.toContain(marker.slice(i, i + 4));
  });

  it('redeems nothing before the gate, but says at once that it is working', async () => {
    const gate = deferred<void>();
    await listening(null, gate.promise);
    links.deliver(link('waiting'));
    await settle();
    expect(redeem.tokens).toEqual([]);
    expect(signInLinkToast()).toEqual({ kind: 'working' });
    expect(steps('signInLink.received')).toHaveLength(1);

    gate.resolve();
    await settle();
    expect(redeem.tokens).toEqual(['waiting']);
  });

  it.each<{ outcome: SignInLinkOutcome; toast: unknown; reason: string | null }>([
    { outcome: { kind: 'signed-in' }, toast: { kind: 'working' }, reason: null },
    {
      outcome: { kind: 'already-signed-in' },
      toast: { kind: 'answered', message: "You're already signed in to this account.", refused: false, action: null },
      reason: null,
    },
    {
      outcome: { kind: 'refused', reason: 'spent' },
      toast: {
        kind: 'answered',
        message: 'This link has already been used. Ask for a new one.',
        refused: true,
        action: { path: '/sign-in/magic-link', label: 'Ask for a new link' },
      },
      reason: 'spent',
    },
    {
      outcome: { kind: 'refused', reason: 'unconfirmed' },
      toast: {
        kind: 'answered',
        message: 'Confirm your email first. We have sent you a new link.',
        refused: true,
        action: { path: '/sign-in/resend-confirmation', label: 'Resend confirmation' },
      },
      reason: 'unconfirmed',
    },
    {
      outcome: { kind: 'refused', reason: 'wrong-account' },
      toast: {
        kind: 'answered',
        message: 'This link is for a different account from the one signed in here. Sign out first, then open the link again.',
        refused: true,
        action: null,
      },
      reason: 'wrong-account',
    },
  ])('$outcome.kind $outcome.reason: traced, and the toast says so', async ({ outcome, toast, reason }) => {
    await listening([link('t')]);
    redeem.calls[0]!.resolve(outcome);
    await settle();
    expect(signInLinkToast()).toEqual(toast);
    expect(steps('signInLink.outcome').map((record) => record.detail)).toEqual([{ kind: outcome.kind, reason }]);
  });

  it('answers a redemption that threw as an unusable link, tracing the error without the token', async () => {
    const token = 'eyJhbGciOiJub25lIn0.eyJpZGVudGl0eSI6ImFkYUBleGFtcGxlLnRlc3QifQ.c2lnbmF0dXJl';
    await listening([link(token)]);
    redeem.calls[0]!.reject(new Error(`could not keep ${token} (part ${token.split('.')[2]})`));
    await settle();
    expect(signInLinkToast()).toEqual({
      kind: 'answered',
      message: "This sign-in link can't be used. Ask for a new one.",
      refused: true,
      action: { path: '/sign-in/magic-link', label: 'Ask for a new link' },
    });
    const [error] = steps('signInLink.error');
    expect(error!.detail).toEqual({ message: 'could not keep [link] (part [link])' });
    expect(JSON.stringify(readBootTraces())).not.toContain('c2lnbmF0dXJl');
  });

  it('rejects when it cannot subscribe', async () => {
    links.listenAnswer.reject(new Error('no event registry'));
    await expect(listenForSignInLinks(links, redeem.redeem)).rejects.toThrow('no event registry');
    expect(links.log).toEqual(['listen']);
  });

  it('keeps listening when the start-up links cannot be read', async () => {
    links.listenAnswer.resolve();
    links.currentAnswer.reject(new Error('host gone'));
    await listenForSignInLinks(links, redeem.redeem);
    expect(steps('signInLink.listenError').map((record) => record.detail)).toEqual([{ message: 'Error: host gone' }]);
    links.deliver(link('later'));
    await settle();
    expect(redeem.tokens).toEqual(['later']);
  });
});
