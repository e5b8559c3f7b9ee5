// The device page against the service stub: loads that overlap or fail, the
// account events that reload it, the release check per kind and platform,
// and the sign-outs: of the other devices, and of this one, which ends its
// session here whatever the switch guards say.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deliverAccountEvent, onBeforeWorkspaceSwitch } from '../../sync';
import { loadCredentialStore } from '../active-credential-store';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY, INSTALLATION_HANDLE_KEY } from '../credential-keys';
import { accountCredential, isSigningOut, setSigningOut } from '../credential-generation';
import { endSignOutHold, heldSignOut, SIGN_OUT_HELD } from '../sign-out-hold';
import { profileOf } from '../../testing/unit/device-sessions';
import type { StubDevice } from '../../../tests/service/server.mjs';
import { SESSION_EXPIRED } from '../account-page/delete-account';
import { heldRequests, holdServiceRequests } from '../../testing/unit/held-fetch';
import { SERVICE_REQUEST_TIMEOUT_MS } from '../../sync';
import { DEVICE_ACTION_TIMED_OUT, DEVICES_TIMED_OUT } from '../../sync/device-requests';
import { DEVICE_NAME_MAX_LENGTH, DevicesPage, NAME_LIMIT_TEXT } from './devices-page';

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

const LIST = 'POST /api/rpc/run list_my_devices';
const HANDLE = '0123456789abcdef0123456789abcdef';

afterAll(() => service.close());
const removers: (() => void)[] = [];
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  cleanup();
  for (const remove of removers.splice(0)) remove();
  endSignOutHold();
});

let account: ReturnType<typeof service.addAccount>;
let familyId: string;

async function signedIn(entries: Record<string, string> = {}) {
  account = service.addAccount({ email: 'ada@example.test' });
  const issued = service.issueAccessToken(account.id);
  familyId = issued.familyId;
  host.reset({
    [AUTH_TOKEN_KEY]: issued.token,
    [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)),
    [INSTALLATION_HANDLE_KEY]: HANDLE,
    ...entries,
  });
  await loadCredentialStore();
}

// The stub's model, for rows the page would otherwise need several installations to make.
interface StubModel {
  registerDevice(accountId: string, input: Record<string, unknown>): StubDevice;
  openFamily(accountId: string, kind: string): { id: string };
}
const model = () => (service as unknown as { model: StubModel }).model;

function device(fields: { handle: string; clientKind?: string; osFamily?: string; version?: string | null; label?: string | null }) {
  const row = model().registerDevice(account.id, {
    installationHandle: fields.handle,
    clientKind: fields.clientKind ?? 'desktop',
    osFamily: fields.osFamily ?? 'linux',
    appVersion: fields.version === undefined ? '1.0.0' : fields.version,
    // Signing a device out ends its family: only this installation's row holds the page's own token.
    sessionFamilyId: fields.handle === HANDLE ? familyId : model().openFamily(account.id, 'password').id,
  });
  row.label = fields.label ?? null;
  return row;
}

// The stub answers on a busy machine too: more time than the default second.
const waitFor = <T,>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 5_000 });
const answered = (key: string) => service.requestsTo(key).filter((request) => request.status !== undefined || request.dropped !== undefined);
const rowOf = (id: string) => document.querySelector<HTMLElement>(`[data-device-id="${id}"]`);
const rowTexts = () => [...document.querySelectorAll('[data-device-id] .devices-page__facts')].map((facts) => facts.textContent);

beforeEach(() => {
  service.reset();
  localStorage.clear();
  setSigningOut(false);
});

describe('DevicesPage', () => {
  it('lists the signed-in devices, this one marked, with versions, hints and live status', async () => {
    await signedIn();
    service.setRelease({ clientKind: 'desktop', osFamily: 'linux', version: '1.2.0' });
    const mine = device({ handle: HANDLE });
    const other = device({ handle: 'other', clientKind: 'browser', osFamily: 'macos', version: null });
    Object.assign(other, { browserFamily: 'Firefox', online: true });
    device({ handle: 'gone', label: 'Old phone' }).revokedAt = new Date().toISOString();
    render(<DevicesPage />);
    expect(screen.getByRole('status').textContent).toBe('Loading…');
    await waitFor(() => expect(rowTexts()).toHaveLength(2));
    await waitFor(() => expect(rowOf(mine.id)!.textContent).toContain('Update available'));
    expect(rowTexts()).toEqual([
      'Desktop app on Linux · This deviceVersion 1.0.0 · Update availableLive status unavailable · Last connected just now',
      'Firefox on macOSVersion unknown · Update status unknownOnline now · Last connected just now',
    ]);
    expect(screen.queryByText('Loading…')).toBeNull();
  });

  it('asks for releases once per client kind and platform, revoked rows included, across reloads', async () => {
    await signedIn();
    device({ handle: HANDLE });
    device({ handle: 'b' });
    device({ handle: 'c', clientKind: 'mobile', osFamily: 'ios' }).revokedAt = new Date().toISOString();
    device({ handle: 'd', clientKind: 'browser', osFamily: 'windows' });
    render(<DevicesPage />);
    await waitFor(() => expect(answered('GET /api/releases/available')).toHaveLength(3));
    act(() => deliverAccountEvent('refresh'));
    await waitFor(() => expect(answered(LIST)).toHaveLength(2));
    const asked = answered('GET /api/releases/available').map(({ query }) => `${query.client_kind}/${query.os_family}/${query.channel ?? ''}`);
    expect(asked.sort()).toEqual(['browser/windows/', 'desktop/linux/', 'mobile/ios/']);
  });

  it('drops an older load that answers after a newer one', async () => {
    await signedIn();
    const row = device({ handle: HANDLE, label: 'First' });
    service.fault(LIST, { delayMs: 400, times: 1 });
    render(<DevicesPage />);
    await waitFor(() => expect(service.requestsTo(LIST)).toHaveLength(1));
    row.label = 'Second';
    act(() => deliverAccountEvent('devices'));
    await waitFor(() => expect(rowOf(row.id)!.textContent).toContain('Second'));
    row.label = 'Late';
    await waitFor(() => expect(answered(LIST)).toHaveLength(2));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(rowOf(row.id)!.textContent).toContain('Second');
  });

  it('keeps the rows of a failed load with the live status unknown, says why, and stops listening once gone', async () => {
    await signedIn();
    const row = device({ handle: HANDLE });
    row.online = true;
    const { unmount } = render(<DevicesPage />);
    await waitFor(() => expect(rowOf(row.id)!.textContent).toContain('Online now'));
    service.fault(LIST, { status: 503, times: 1 });
    act(() => deliverAccountEvent('devices'));
    await waitFor(() => expect(answered(LIST)).toHaveLength(2));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Network request failed: Service Unavailable'));
    expect(rowOf(row.id)!.textContent).toContain('Live status unavailable');
    // Other areas are not about devices.
    act(() => deliverAccountEvent('vaults'));
    unmount();
    act(() => deliverAccountEvent('devices'));
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(service.requestsTo(LIST)).toHaveLength(2);
  });

  it('without a usable token shows the session text and sends nothing', async () => {
    await signedIn({ [AUTH_TOKEN_KEY]: '' });
    host.reset({ [AUTH_PROFILE_KEY]: JSON.stringify(profileOf(account)) });
    await loadCredentialStore();
    render(<DevicesPage />);
    expect(screen.getByRole('alert').textContent).toBe(SESSION_EXPIRED);
    expect(screen.queryByText('Loading…')).toBeNull();
    expect(service.requestsTo(LIST)).toEqual([]);
  });

  it('signs the other devices out with this row as the exception, confirmed in an alert dialog, then reloads', async () => {
    await signedIn();
    const mine = device({ handle: HANDLE });
    const other = device({ handle: 'other' });
    render(<DevicesPage />);
    await waitFor(() => expect(rowOf(other.id)).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Sign out all other devices' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Sign out every other device?' });
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Sign out' })));
    await waitFor(() => expect(rowOf(other.id)).toBeNull());
    expect(service.requestsTo('POST /api/rpc/run revoke_other_devices').map((request) => request.body)).toEqual([
      { action: 'revoke_other_devices', input: { exceptDeviceId: mine.id } },
    ]);
    expect(rowOf(mine.id)).not.toBeNull();
  });

  const EDITOR_UNSAVED = 'The open note could not be saved. Its text is still in the editor.';
  it.each([
    { name: "this device's own row", button: 'Sign out Desktop app on Linux', heading: 'Sign this browser out?', ends: true, refuse: false },
    {
      name: "this device's own row, an editor unable to save",
      button: 'Sign out Desktop app on Linux',
      heading: 'Sign this browser out?',
      ends: true,
      refuse: true,
    },
    { name: 'all devices', button: 'Sign out all devices', heading: 'Sign out every device?', ends: true, refuse: false },
    { name: 'all devices, an editor unable to save', button: 'Sign out all devices', heading: 'Sign out every device?', ends: true, refuse: true },
    { name: "another device's row", button: 'Sign out Old laptop', heading: 'Sign this device out?', ends: false, refuse: false },
  ])('signing out $name: this device keeps its credential only when the service kept its session', async ({ button, heading, ends, refuse }) => {
    await signedIn();
    const mine = device({ handle: HANDLE });
    const laptop = device({ handle: 'laptop', label: 'Old laptop' });
    if (refuse) removers.push(onBeforeWorkspaceSwitch(() => Promise.reject(new Error(EDITOR_UNSAVED))));
    render(<DevicesPage />);
    await waitFor(() => expect(rowOf(laptop.id)).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: button }));
    const dialog = screen.getByRole('alertdialog', { name: heading });
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Sign out' })));

    if (ends) {
      await waitFor(() => expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false));
      expect(host.record.has(AUTH_PROFILE_KEY)).toBe(false);
      expect(isSigningOut()).toBe(true);
      expect(accountCredential(account.id)).toBeNull();
      expect(heldSignOut()).toBe(refuse ? `${SIGN_OUT_HELD} ${EDITOR_UNSAVED}` : null);
      expect(mine.revokedAt).not.toBeNull();
    } else {
      await waitFor(() => expect(rowOf(laptop.id)).toBeNull());
      expect(host.record.has(AUTH_TOKEN_KEY)).toBe(true);
      expect(accountCredential(account.id)).not.toBeNull();
      expect(mine.revokedAt).toBeNull();
    }
  });

  it('keeps "Sign out all other devices" disabled while this installation is not listed', async () => {
    await signedIn();
    const other = device({ handle: 'other' });
    render(<DevicesPage />);
    await waitFor(() => expect(rowOf(other.id)).not.toBeNull());
    expect((screen.getByRole('button', { name: 'Sign out all other devices' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Sign out all devices' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('renames with the trimmed text, one action at a time for the row', async () => {
    await signedIn();
    const mine = device({ handle: HANDLE });
    render(<DevicesPage />);
    await waitFor(() => expect(rowOf(mine.id)).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Rename Desktop app on Linux' }));
    const field = screen.getByPlaceholderText('Device name') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    service.fault('POST /api/rpc/run rename_device', { delayMs: 200, times: 1 });
    fireEvent.change(field, { target: { value: '  Studio  ' } });
    fireEvent.submit(field.form!);
    const buttons = [...rowOf(mine.id)!.querySelectorAll<HTMLButtonElement>('.devices-page__buttons button')];
    expect(buttons.map((button) => button.disabled)).toEqual([true, true]);
    await waitFor(() => expect(rowOf(mine.id)!.textContent).toContain('Studio · This device'));
    expect(service.requestsTo('POST /api/rpc/run rename_device').map((request) => request.body)).toEqual([
      { action: 'rename_device', identity: mine.id, input: { label: 'Studio' }, fields: ['id'] },
    ]);
  });

  it('keeps the editor open with the typed name when the service refuses it, and stops the field at what is kept', async () => {
    await signedIn();
    const mine = device({ handle: HANDLE });
    render(<DevicesPage />);
    await waitFor(() => expect(rowOf(mine.id)).not.toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Rename Desktop app on Linux' }));
    const field = screen.getByPlaceholderText('Device name') as HTMLInputElement;
    expect(field.maxLength).toBe(DEVICE_NAME_MAX_LENGTH);
    const long = 'S'.repeat(DEVICE_NAME_MAX_LENGTH);
    fireEvent.change(field, { target: { value: long } });
    expect(screen.getByText(NAME_LIMIT_TEXT)).toBeTruthy();
    service.fault('POST /api/rpc/run rename_device', { status: 200, body: { success: false, errors: [{ message: 'That name is taken.' }] }, times: 1 });
    await act(async () => fireEvent.submit(field.form!));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('That name is taken.'));
    expect((screen.getByPlaceholderText('Device name') as HTMLInputElement).value).toBe(long);
    // Saved once the service takes it: the editor closes and the keyboard goes back to the row's Rename.
    await act(async () => fireEvent.submit(field.form!));
    await waitFor(() => expect(screen.queryByPlaceholderText('Device name')).toBeNull());
    expect(document.activeElement).toBe(screen.getByRole('button', { name: `Rename ${long}` }));
  });

  // The service takes the request and never answers it.
  it('ends a load and an action on their deadline with what did not answer, and loads again on request', async () => {
    await signedIn();
    const mine = device({ handle: HANDLE });
    let holding = holdServiceRequests(heldRequests('rpc:list_my_devices'));
    vi.useFakeTimers();
    render(<DevicesPage />);
    await act(() => vi.advanceTimersByTimeAsync(SERVICE_REQUEST_TIMEOUT_MS));
    expect(screen.getByRole('alert').textContent).toBe(DEVICES_TIMED_OUT);
    expect(screen.queryByText('Loading…')).toBeNull();
    holding.release();
    vi.useRealTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(rowOf(mine.id)).not.toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Rename Desktop app on Linux' }));
    const field = screen.getByPlaceholderText('Device name') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'Studio' } });
    holding = holdServiceRequests(heldRequests('rpc:rename_device'));
    vi.useFakeTimers();
    await act(async () => fireEvent.submit(field.form!));
    await act(() => vi.advanceTimersByTimeAsync(SERVICE_REQUEST_TIMEOUT_MS));
    expect(screen.getByRole('alert').textContent).toBe(DEVICE_ACTION_TIMED_OUT);
    expect((screen.getByPlaceholderText('Device name') as HTMLInputElement).value).toBe('Studio');
    const buttons = [...rowOf(mine.id)!.querySelectorAll<HTMLButtonElement>('.devices-page__buttons button')];
    expect(buttons.map((button) => button.disabled)).toEqual([false, false]);
  });
});
