// Redeeming links against the service stub (links spent once, tokens in
// `metadata`), counting the requests each outcome sends, and the pending
// sign-in it leaves in the credential store.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { rejectionOf } from '../../testing/unit/rejection-of';
import { REATTACH_FLAG } from '../../sync/catalog/session-flags';
import { loadCredentialStore } from '../active-credential-store';
import { AUTH_PENDING_KEY, AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../credential-keys';
import { cancelDesktopSessionRenewal } from '../device-session';
import { SIGNED_OUT_KEY } from '../signed-out-flag';
import type { AuthProfile } from '../stored-session';
import type { SignInLinkStanding } from './sign-in-link-standing';
import { heldRequests, holdServiceRequests } from '../../testing/unit/held-fetch';
import { SIGN_IN_REQUEST_TIMEOUT_MS } from '../password-challenge';
import { redeemSignInLink } from './redeem-sign-in-link';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../../testing/unit/service-stub');
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../../build-settings', async (original) => ({
  ...(await original<typeof import('../../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

const REDEEM = 'POST /api/rpc/run sign_in_with_magic_link';
const profileOf = (account: { id: string; email: string }): AuthProfile => ({ id: account.id, email: account.email, platformRole: 'member' });

afterAll(() => service.close());

let ada: ReturnType<typeof service.addAccount>;
let bo: ReturnType<typeof service.addAccount>;
let reloads: { pending: string | undefined }[];
// The reload notes what the host's record held at that moment.
const reload = () => void reloads.push({ pending: host.record.get(AUTH_PENDING_KEY) });

beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  ada = service.addAccount({ email: 'ada@example.test' });
  bo = service.addAccount({ email: 'bo@example.test' });
  reloads = [];
  host.reset();
  await loadCredentialStore();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  return cancelDesktopSessionRenewal();
});

// Signed in as Ada with a usable token the stub issued.
async function signedInAsAda(): Promise<void> {
  host.reset({ [AUTH_TOKEN_KEY]: service.issueAccessToken(ada.id).token, [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(ada)) });
  await loadCredentialStore();
}

const standingOf = (standing: SignInLinkStanding) => () => standing;
const NOTHING_HELD = standingOf({ held: null, barrier: null });
const pendingOf = () => JSON.parse(host.record.get(AUTH_PENDING_KEY) ?? 'null') as Record<string, unknown> | null;

describe('redeemSignInLink', () => {
  // The service takes the request and never answers it.
  it('ends as unreachable at the sign-in deadline, keeping nothing, and the link works when opened again', async () => {
    window.localStorage.setItem(SIGNED_OUT_KEY, '1');
    const link = service.issueMagicLink(ada.email);
    const holding = holdServiceRequests(heldRequests('rpc:sign_in_with_magic_link'));
    vi.useFakeTimers();
    const outcome = redeemSignInLink(link, { standing: NOTHING_HELD, reload });
    await vi.advanceTimersByTimeAsync(SIGN_IN_REQUEST_TIMEOUT_MS);
    expect(await outcome).toEqual({ kind: 'refused', reason: 'unreachable' });
    expect(holding.held).toHaveLength(1);
    expect(pendingOf()).toBeNull();
    expect(reloads).toEqual([]);
    vi.useRealTimers();
    holding.release();
    expect(await redeemSignInLink(link, { standing: NOTHING_HELD, reload })).toEqual({ kind: 'signed-in' });
  });

  it('sends the token alone, without a bearer, and keeps the session from `metadata` as the pending sign-in before the reload', async () => {
    window.localStorage.setItem(SIGNED_OUT_KEY, '1');
    const link = service.issueMagicLink(ada.email);

    expect(await redeemSignInLink(link, { standing: NOTHING_HELD, reload })).toEqual({ kind: 'signed-in' });

    const [request, ...more] = service.requestsTo(REDEEM);
    expect(more).toEqual([]);
    expect(request!.body).toEqual({
      action: 'sign_in_with_magic_link',
      input: { token: link },
      fields: ['id', 'email', 'platformRole'],
      metadataFields: ['token'],
    });
    expect(request!.headers.authorization).toBeUndefined();
    const pending = pendingOf();
    expect(pending).toEqual({ token: expect.any(String), profile: profileOf(ada) });
    expect(service.tokenState(pending!.token as string)).toBe('valid');
    expect(reloads).toEqual([{ pending: host.record.get(AUTH_PENDING_KEY) }]);
    expect(window.localStorage.getItem(SIGNED_OUT_KEY)).toBeNull();
    expect(window.localStorage.getItem(REATTACH_FLAG)).toBeNull();
  });

  it('stores exactly the token (only in `metadata` here) and the three profile fields, whatever else the reply carries', async () => {
    service.fault(REDEEM, {
      status: 200,
      body: {
        success: true,
        data: { id: ada.id, email: ada.email, platformRole: 'admin', name: 'Ada', awaitingAttachFrom: 'web' },
        metadata: { token: 'session-token', deviceSessionFamilyId: 'family-1' },
      },
    });
    expect(await redeemSignInLink('x.y.z', { standing: NOTHING_HELD, reload })).toEqual({ kind: 'signed-in' });
    expect(pendingOf()).toEqual({ token: 'session-token', profile: { id: ada.id, email: ada.email, platformRole: 'admin' } });
  });

  it('sets the reattach flag to the barrier before it signs in', async () => {
    const link = service.issueMagicLink(ada.email);
    expect(await redeemSignInLink(link, { standing: standingOf({ held: null, barrier: 'w-local' }), reload })).toEqual({ kind: 'signed-in' });
    expect(window.localStorage.getItem(REATTACH_FLAG)).toBe('w-local');
  });

  type Held = { name: string; signedIn: boolean; identity: 'ada' | 'bo' | 'none' | 'ADA'; account: 'ada' | 'bo'; outcome: unknown; requests: number };
  it.each<Held>([
    {
      name: 'the same address while signed in',
      signedIn: true,
      identity: 'ada',
      account: 'ada',
      outcome: { kind: 'already-signed-in' },
      requests: 0,
    },
    { name: 'the same address in capitals', signedIn: true, identity: 'ADA', account: 'ada', outcome: { kind: 'already-signed-in' }, requests: 0 },
    { name: 'another address', signedIn: true, identity: 'bo', account: 'bo', outcome: { kind: 'refused', reason: 'wrong-account' }, requests: 0 },
    {
      name: 'another address, not signed in',
      signedIn: false,
      identity: 'bo',
      account: 'bo',
      outcome: { kind: 'refused', reason: 'wrong-account' },
      requests: 0,
    },
    {
      name: 'no address, for another account',
      signedIn: true,
      identity: 'none',
      account: 'bo',
      outcome: { kind: 'refused', reason: 'spent-on-other-account' },
      requests: 1,
    },
    {
      name: 'no address, for the same account, signed in',
      signedIn: true,
      identity: 'none',
      account: 'ada',
      outcome: { kind: 'already-signed-in' },
      requests: 1,
    },
    { name: 'the same address, the token lapsed', signedIn: false, identity: 'ada', account: 'ada', outcome: { kind: 'signed-in' }, requests: 1 },
  ])('held Ada, $name: $outcome.kind after $requests requests', async ({ signedIn, identity, account, outcome, requests }) => {
    if (signedIn) await signedInAsAda();
    const named = { ada: undefined, ADA: ada.email.toUpperCase(), bo: undefined, none: null }[identity];
    const link = service.issueMagicLink((account === 'ada' ? ada : bo).email, { identity: named });

    expect(await redeemSignInLink(link, { standing: standingOf({ held: profileOf(ada), barrier: null }), reload })).toEqual(outcome);
    expect(service.requestsTo(REDEEM)).toHaveLength(requests);
    const signedInNow = (outcome as { kind: string }).kind === 'signed-in';
    expect(reloads).toHaveLength(signedInNow ? 1 : 0);
    expect(host.record.has(AUTH_PENDING_KEY)).toBe(signedInNow);
  });

  it('redeems a link whose token names no address', async () => {
    const link = service.issueMagicLink(ada.email, { identity: null });
    expect(await redeemSignInLink(link, { standing: NOTHING_HELD, reload })).toEqual({ kind: 'signed-in' });
    expect(service.requestsTo(REDEEM)).toHaveLength(1);
  });

  type Refusal = { name: string; link?: (email: string) => string | Promise<string>; setUp?: () => void; reason: string };
  // Redeemed once already, by another client straight at the stub.
  async function usedOnce(link: string): Promise<string> {
    const response = await fetch(`${service.origin}/api/rpc/run`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ action: 'sign_in_with_magic_link', input: { token: link } }),
    });
    expect(((await response.json()) as { success: boolean }).success).toBe(true);
    return link;
  }
  const errors = (...types: string[]) => ({ status: 200, body: { success: false, errors: types.map((type) => ({ type, message: type })) } });
  it.each<Refusal>([
    { name: 'a link used before', link: (email) => usedOnce(service.issueMagicLink(email)), reason: 'spent' },
    { name: 'an expired link', link: (email) => service.issueMagicLink(email, { lifeMs: -1 }), reason: 'expired' },
    {
      name: 'an account not confirmed',
      setUp: () => void service.addAccount({ email: 'new@example.test', confirmed: false }),
      link: () => service.issueMagicLink('new@example.test'),
      reason: 'unconfirmed',
    },
    { name: 'a link the service does not know', link: () => 'a.b.c', reason: 'unusable' },
    { name: 'spent and expired at once', setUp: () => service.fault(REDEEM, errors('magic_link_spent', 'magic_link_expired')), reason: 'expired' },
    {
      name: 'unknown, then unconfirmed',
      setUp: () => service.fault(REDEEM, errors('whatever', 'network_error', 'account_unconfirmed')),
      reason: 'unconfirmed',
    },
    { name: 'a network error among unknown ones', setUp: () => service.fault(REDEEM, errors('whatever', 'network_error')), reason: 'unreachable' },
    { name: 'a refusal without errors', setUp: () => service.fault(REDEEM, { status: 200, body: { success: false } }), reason: 'unusable' },
    { name: 'a 500', setUp: () => service.fault(REDEEM, { status: 500 }), reason: 'unreachable' },
    { name: 'a 429', setUp: () => service.fault(REDEEM, { status: 429 }), reason: 'unreachable' },
    { name: 'a connection cut (the fetch throws)', setUp: () => service.fault(REDEEM, { drop: true }), reason: 'unreachable' },
    { name: 'a success without a token', setUp: () => service.setTokenPlacement('none'), reason: 'unusable' },
    {
      name: 'a success without an e-mail',
      setUp: () => service.fault(REDEEM, { status: 200, body: { success: true, data: { id: ada.id }, metadata: { token: 't' } } }),
      reason: 'unusable',
    },
    {
      name: 'a success with an empty token',
      setUp: () => service.fault(REDEEM, { status: 200, body: { success: true, data: { id: ada.id, email: ada.email }, metadata: { token: '' } } }),
      reason: 'unusable',
    },
  ])('$name: refused $reason, nothing stored', async ({ link, setUp, reason }) => {
    setUp?.();
    const token = (await link?.(ada.email)) ?? service.issueMagicLink(ada.email);
    const before = service.requestsTo(REDEEM).length;

    expect(await redeemSignInLink(token, { standing: standingOf({ held: null, barrier: 'w-local' }), reload })).toEqual({ kind: 'refused', reason });
    expect(service.requestsTo(REDEEM).length - before).toBe(1);
    expect(host.writes).toEqual([]);
    expect(reloads).toEqual([]);
    expect(window.localStorage.getItem(REATTACH_FLAG)).toBeNull();
  });

  it('passes on a sign-in that could not be kept, and does not reload', async () => {
    host.fail('The OS credential store did not answer within 30 s; the change may not have been stored');
    const link = service.issueMagicLink(ada.email);
    const error = (await rejectionOf(redeemSignInLink(link, { standing: NOTHING_HELD, reload }))) as Error;
    expect(error.message).toBe('This device could not save the sign-in. Please sign in again.');
    expect(reloads).toEqual([]);
  });
});
