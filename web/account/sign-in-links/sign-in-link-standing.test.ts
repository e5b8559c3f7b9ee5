// The standing a link is judged by: each rule in its order, over the real
// credential store (a host record in memory), flags and catalog.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CATALOG_KEY } from '../../sync';
import { DETACHED_FLAG, LAST_USER_FLAG } from '../../sync/catalog/session-flags';
import { loadCredentialStore } from '../active-credential-store';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../credential-keys';
import { SIGNED_OUT_KEY } from '../signed-out-flag';
import { signInLinkStanding } from './sign-in-link-standing';

const { host } = await vi.hoisted(async () => {
  const { CredentialMember } = await import('../../testing/fakes/credential-member');
  return { host: new CredentialMember() };
});
vi.mock('../../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

const ADA = { id: '00000000-0000-4000-8000-00000000000a', email: 'ada@example.test', platformRole: 'member' };
const BO_ID = '00000000-0000-4000-8000-00000000000b';

// A token whose payload says who and until when; nothing here checks a signature.
function tokenFor(accountId: string, lifeMs = 3_600_000): string {
  const part = (value: unknown) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return [part({ alg: 'none' }), part({ sub: `id=${accountId}`, exp: Math.floor((Date.now() + lifeMs) / 1000) }), 'sig'].join('.');
}

type Active = 'none' | 'unbound' | 'bound-ada' | 'navigation-only' | 'bare' | 'damaged';

function catalogText(active: Active): string | null {
  const catalog = (id: string, entry: Record<string, unknown>) => JSON.stringify({ version: 1, active: id, workspaces: { [id]: entry } });
  switch (active) {
    case 'none':
      return null;
    case 'unbound':
      return catalog('w-local', { name: 'Local', vault: { syncIntent: 'off' } });
    case 'bound-ada':
      return catalog('w-ada', { name: 'Synced', vault: { memberAccountId: ADA.id, syncIntent: 'on' } });
    case 'navigation-only':
      return catalog('w-nav', { name: 'Nav', localNavigation: { view: 'today' } });
    case 'bare':
      return catalog('w-bare', { name: 'Bare' });
    case 'damaged':
      return '{not json';
  }
}

interface Situation {
  name: string;
  token?: 'usable' | 'expired' | 'none';
  signedOut?: boolean;
  detached?: string;
  active?: Active;
  lastUser?: string;
  held: boolean;
  barrier: string | null;
}

beforeEach(() => {
  window.localStorage.clear();
});

describe('signInLinkStanding', () => {
  it.each<Situation>([
    {
      name: '1: a detached device holds nothing, whatever else',
      token: 'usable',
      detached: 'barrier-1',
      active: 'bound-ada',
      lastUser: ADA.id,
      held: false,
      barrier: 'barrier-1',
    },
    { name: '2: signed in without an active workspace', token: 'usable', held: true, barrier: null },
    { name: '2: signed in with an active workspace that has a vault', token: 'usable', active: 'unbound', held: true, barrier: null },
    {
      name: '2: signed in with an active workspace that has local navigation',
      token: 'usable',
      active: 'navigation-only',
      held: true,
      barrier: null,
    },
    { name: '2: signed in with a damaged catalog (no active workspace)', token: 'usable', active: 'damaged', held: true, barrier: null },
    { name: '3: signed in, but the active workspace has neither', token: 'usable', active: 'bare', held: false, barrier: 'w-bare' },
    {
      name: '3: signed out, an active workspace bound to no account',
      token: 'none',
      active: 'unbound',
      lastUser: ADA.id,
      held: false,
      barrier: 'w-local',
    },
    { name: '3: the signed-out flag set over a usable token', token: 'usable', signedOut: true, active: 'unbound', held: false, barrier: 'w-local' },
    { name: '4: an expired token, the last user is the profile', token: 'expired', active: 'bound-ada', lastUser: ADA.id, held: true, barrier: null },
    {
      name: '4: an expired token, the last user is another account',
      token: 'expired',
      active: 'bound-ada',
      lastUser: BO_ID,
      held: false,
      barrier: null,
    },
    { name: '4: no active workspace skips 3: the last user is the profile', token: 'none', lastUser: ADA.id, held: true, barrier: null },
    { name: '4: no active workspace skips 3: no last user', token: 'none', held: false, barrier: null },
    { name: '4: a damaged catalog skips 3', token: 'none', active: 'damaged', lastUser: ADA.id, held: true, barrier: null },
  ])('$name', async ({ token = 'none', signedOut, detached, active = 'none', lastUser, held, barrier }) => {
    const record: Record<string, string> = { [AUTH_PROFILE_KEY]: JSON.stringify(ADA) };
    if (token !== 'none') record[AUTH_TOKEN_KEY] = tokenFor(ADA.id, token === 'usable' ? 3_600_000 : -60_000);
    host.reset(record);
    await loadCredentialStore();
    const text = catalogText(active);
    if (text !== null) window.localStorage.setItem(CATALOG_KEY, text);
    if (signedOut) window.localStorage.setItem(SIGNED_OUT_KEY, '1');
    if (detached !== undefined) window.localStorage.setItem(DETACHED_FLAG, detached);
    if (lastUser !== undefined) window.localStorage.setItem(LAST_USER_FLAG, lastUser);

    expect(signInLinkStanding()).toEqual({ held: held ? ADA : null, barrier });
  });

  it('holds no profile that lacks an address', async () => {
    host.reset({ [AUTH_PROFILE_KEY]: JSON.stringify({ id: ADA.id }), [AUTH_TOKEN_KEY]: tokenFor(ADA.id) });
    await loadCredentialStore();
    expect(signInLinkStanding()).toEqual({ held: null, barrier: null });
  });
});
