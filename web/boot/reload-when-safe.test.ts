// The reload after a sign-in link goes through the same guard as every other
// reload: redeemed against the service stub, with a dialog open or not.
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadCredentialStore } from '../account';
import { AUTH_PENDING_KEY } from '../account/credential-keys';
import { UPDATE_HELD } from '../frame';
import { redeemSignInLinkWhenSafe } from './reload-when-safe';

const { service, host } = await vi.hoisted(async () => {
  const { startServiceStub } = await import('../testing/unit/service-stub');
  const { CredentialMember } = await import('../testing/fakes/credential-member');
  return { service: await startServiceStub(), host: new CredentialMember() };
});
vi.mock('../build-settings', async (original) => ({
  ...(await original<typeof import('../build-settings')>()),
  SERVICE_ORIGIN: service.origin,
}));
vi.mock('../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ credentials: host.credentials }) }));

afterAll(() => service.close());

let toasts: string[];
const onToast = (event: Event) => toasts.push(String((event as CustomEvent).detail));
beforeEach(async () => {
  service.reset();
  window.localStorage.clear();
  document.body.innerHTML = '';
  host.reset();
  await loadCredentialStore();
  toasts = [];
  window.addEventListener('kest:toast', onToast);
});
afterEach(() => {
  window.removeEventListener('kest:toast', onToast);
  vi.restoreAllMocks();
});

describe('redeemSignInLinkWhenSafe', () => {
  it.each([
    { name: 'with a dialog open, holds the reload', dialog: true, reloads: 0, toasts: [UPDATE_HELD] },
    { name: 'with nothing open, reloads', dialog: false, reloads: 1, toasts: [] },
  ])('$name; the sign-in is kept as pending either way', async ({ dialog, reloads, toasts: shown }) => {
    const ada = service.addAccount({ email: 'ada@example.test' });
    const reload = vi.spyOn(window.location, 'reload').mockImplementation(() => {});
    if (dialog) document.body.innerHTML = '<div role="dialog" aria-modal="true">Rename</div>';

    const outcome = await redeemSignInLinkWhenSafe(service.issueMagicLink(ada.email));

    expect(outcome).toEqual({ kind: 'signed-in' });
    expect(JSON.parse(host.record.get(AUTH_PENDING_KEY)!)).toMatchObject({ profile: { id: ada.id } });
    await vi.waitFor(() => expect(toasts).toEqual(shown));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(reload).toHaveBeenCalledTimes(reloads);
  });
});
