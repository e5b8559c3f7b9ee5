// The account page against the service stub: the name form, signing in
// again, and deleting the account, with and without an open workspace's
// sync session (a stand-in session: the real ones come with the sync feed).
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncContext, type SyncContextValue } from '../../engine/sync-context';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { issueSession, signedInWith } from '../../testing/unit/device-sessions';
import { onWorkspaceSwitchRefusal, syncSessionsByEngine, type SyncSessionHandle } from '../../sync';
import { loadCredentialStore } from '../active-credential-store';
import { AUTH_PROFILE_KEY, AUTH_TOKEN_KEY } from '../credential-keys';
import { accountCredential, setSigningOut } from '../credential-generation';
import { endSignOutHold, heldSignOut, SIGN_OUT_HELD } from '../sign-out-hold';
import { DEVICE_SESSION_ORIGIN } from '../device-session-record';
import { cancelDesktopSessionRenewal } from '../device-session';
import { heldRequests, holdServiceRequests } from '../../testing/unit/held-fetch';
import { SERVICE_REQUEST_TIMEOUT_MS } from '../../sync';
import { AccountProfileSection } from './account-profile-section';
import { NAME_TIMED_OUT, PROFILE_TIMED_OUT } from './account-profile-request';
import { ACCOUNT_DELETION_TIMEOUT_MS, DELETION_TIMED_OUT } from './delete-account';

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

const DELETE = 'POST /api/rpc/run delete_own_account';
const PASSWORD = 'correct horse';
const waitFor = <T,>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 5_000 });

afterAll(() => service.close());

let account: ReturnType<typeof service.addAccount>;
const removers: (() => void)[] = [];
beforeEach(async () => {
  service.reset();
  localStorage.clear();
  document.body.innerHTML = '';
  setSigningOut(false);
  account = service.addAccount({ email: 'ada@example.test', password: PASSWORD, name: 'Ada' });
  host.reset(signedInWith(account, await issueSession(service, account), { origin: DEVICE_SESSION_ORIGIN }));
  await loadCredentialStore();
});
afterEach(async () => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  cleanup();
  for (const remove of removers.splice(0)) remove();
  endSignOutHold();
  await cancelDesktopSessionRenewal();
});

/** The page inside a workspace screen root, beside another root that was inert already; `session` stands in for a sync session. */
function mount({ session }: { session?: Pick<SyncSessionHandle, 'refresh'> } = {}) {
  const engine = {} as WorkspaceEngine;
  if (session !== undefined) syncSessionsByEngine.set(engine, session as SyncSessionHandle);
  const context = { workspaceId: 'w1', engine, signIn: vi.fn(), deleteWorkspace: vi.fn() } as unknown as SyncContextValue;
  render(
    <SyncContext.Provider value={context}>
      <div data-vault-workspace="" data-testid="screen">
        <AccountProfileSection />
      </div>
      <div data-vault-workspace="" data-testid="other" ref={(element) => void (element && (element.inert = true))} />
    </SyncContext.Provider>,
  );
  return { context };
}

const inert = () => ['screen', 'other'].map((id) => screen.getByTestId(id).inert);
const accountRequests = () => service.requests.filter((request) => request.path === '/api/account' && request.method !== 'OPTIONS');

async function openDeleteDialog(word = 'DELETE') {
  fireEvent.click(screen.getByRole('button', { name: 'Delete my account…' }));
  const dialog = screen.getByRole('alertdialog', { name: 'Delete your account?' });
  fireEvent.click(within(dialog).getByRole('checkbox'));
  fireEvent.change(within(dialog).getByRole('textbox'), { target: { value: word } });
  return dialog;
}
const deleteButton = (dialog: HTMLElement) => within(dialog).getByRole('button', { name: /^Delet/ }) as HTMLButtonElement;

describe('the name form', () => {
  it('loads the name, keeps Save off for the same name with blanks around it, and saves blanks as no name', async () => {
    mount();
    expect(screen.getByRole('status').textContent).toBe('Loading your profile…');
    const field = screen.getByLabelText('Name') as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe('Ada'));
    const save = screen.getByRole('button', { name: 'Save name' }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: '  Ada ' } });
    expect(save.disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(field.value).toBe('Ada');

    fireEvent.change(field, { target: { value: '   ' } });
    await act(async () => fireEvent.submit(field.form!));
    await waitFor(() => expect(screen.getByText('Name saved.')).toBeTruthy());
    expect(field.value).toBe('');
    expect(accountRequests().map((request) => [request.method, request.text])).toEqual([
      ['GET', ''],
      ['PATCH', '{"name":null}'],
    ]);
    expect(save.disabled).toBe(true);
  });

  // The service takes the request and never answers it.
  it('leaves loading and saving on their deadline with what did not answer, keeps the text, and tries again on request', async () => {
    let holding = holdServiceRequests(heldRequests('/api/account'));
    vi.useFakeTimers();
    mount();
    const field = screen.getByLabelText('Name') as HTMLInputElement;
    await act(() => vi.advanceTimersByTimeAsync(SERVICE_REQUEST_TIMEOUT_MS));
    expect(screen.getByRole('alert').textContent).toBe(PROFILE_TIMED_OUT);
    expect(screen.queryByText('Loading your profile…')).toBeNull();
    holding.release();
    vi.useRealTimers();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(field.value).toBe('Ada'));
    expect(screen.queryByRole('alert')).toBeNull();

    holding = holdServiceRequests(heldRequests('/api/account'));
    vi.useFakeTimers();
    fireEvent.change(field, { target: { value: 'Ada L.' } });
    await act(async () => fireEvent.submit(field.form!));
    expect(screen.getByRole('button', { name: 'Saving…' })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(SERVICE_REQUEST_TIMEOUT_MS));
    expect(screen.getByRole('alert').textContent).toBe(NAME_TIMED_OUT);
    expect(field.value).toBe('Ada L.');
    expect((screen.getByRole('button', { name: 'Save name' }) as HTMLButtonElement).disabled).toBe(false);
    expect(holding.held.map((request) => request.init?.method)).toEqual(['PATCH']);
  });
});

describe('without an account', () => {
  it('offers to create one on the site, and a sign-in to any account that takes the page to its details', async () => {
    host.reset({});
    await loadCredentialStore();
    mount();
    const create = document.getElementById('settings-account-create')!;
    expect(within(create).getByRole('heading', { name: 'Create an account' })).toBeTruthy();
    const register = document.getElementById('settings-account-register') as HTMLAnchorElement;
    expect([register.href, register.target]).toEqual([`${service.origin}/register?origin=desktop`, '_blank']);
    const form = screen.getByRole('form', { name: 'Already have an account?' });
    expect(form.id).toBe('settings-account-sign-in');
    fireEvent.change(within(form).getByLabelText('Email'), { target: { value: 'ada@example.test' } });
    fireEvent.change(within(form).getByLabelText('Password'), { target: { value: PASSWORD } });
    await act(async () => fireEvent.submit(form));
    await waitFor(() => expect(document.getElementById('settings-account-email')?.textContent).toBe('ada@example.test'));
    expect(screen.queryByText('Create an account', { selector: 'h4' })).toBeNull();
  });
});

describe('signing in again', () => {
  it('signs in to the shown address, refreshes the open sync session, closes and reads the profile again', async () => {
    const refresh = vi.fn(async () => {});
    mount({ session: { refresh } });
    await waitFor(() => expect(accountRequests()).toHaveLength(1));
    fireEvent.click(screen.getByRole('button', { name: 'Sign in again' }));
    const section = document.getElementById('settings-account-reauthentication')!;
    const email = within(section).getByLabelText('Email') as HTMLInputElement;
    expect([email.value, email.readOnly]).toEqual(['ada@example.test', true]);
    expect(within(section).queryByRole('button', { name: 'Cancel' })).toBeNull();
    fireEvent.change(within(section).getByLabelText('Password'), { target: { value: PASSWORD } });
    await act(async () => fireEvent.submit(email.form!));
    await waitFor(() => expect(document.getElementById('settings-account-reauthentication')).toBeNull());
    expect(refresh).toHaveBeenCalledOnce();
    expect(service.requestsTo('POST /api/rpc/run sign_in_with_password')).toHaveLength(1);
    // Read again with the new session (the account's change may announce itself more than once).
    await waitFor(() => expect(accountRequests().length).toBeGreaterThanOrEqual(2));
    expect(accountRequests().at(-1)!.headers.authorization).not.toBe(accountRequests()[0]!.headers.authorization);
  });
});

describe('leaving the page while signing in', () => {
  it('ends the attempt: the answer that arrives afterwards is not taken over', async () => {
    mount();
    await waitFor(() => expect(accountRequests()).toHaveLength(1));
    const token = host.record.get(AUTH_TOKEN_KEY);
    fireEvent.click(screen.getByRole('button', { name: 'Sign in again' }));
    const section = document.getElementById('settings-account-reauthentication')!;
    service.fault('POST /api/rpc/run sign_in_with_password', { delayMs: 300, times: 1 });
    fireEvent.change(within(section).getByLabelText('Password'), { target: { value: PASSWORD } });
    await act(async () => fireEvent.submit(within(section).getByLabelText('Email').closest('form')!));
    await waitFor(() => expect(service.requests.some((request) => request.action === 'sign_in_with_password')).toBe(true));
    cleanup();
    await new Promise((resolve) => setTimeout(resolve, 600));
    expect(host.record.get(AUTH_TOKEN_KEY)).toBe(token);
  });
});

describe('deleting the account', () => {
  // The service answers nothing, or the head of an answer whose body never comes.
  it('gives the screen back when the service does not answer, says so, and deletes when tried again', async () => {
    mount();
    await waitFor(() => expect(screen.queryByText('Loading your profile…')).toBeNull());
    let shown = await openDeleteDialog();
    for (const sent of ['nothing', 'head'] as const) {
      const holding = holdServiceRequests(heldRequests('rpc:delete_own_account'), sent);
      vi.useFakeTimers();
      await act(async () => fireEvent.click(deleteButton(shown)));
      expect(inert()).toEqual([true, true]);
      await act(() => vi.advanceTimersByTimeAsync(ACCOUNT_DELETION_TIMEOUT_MS));
      vi.useRealTimers();
      holding.release();
      shown = screen.getByRole('alertdialog');
      expect(within(shown).getByRole('alert').textContent).toBe(DELETION_TIMED_OUT);
      expect(inert()).toEqual([false, true]);
      expect(host.record.has(AUTH_TOKEN_KEY)).toBe(true);
      expect(holding.held).toHaveLength(1);
    }

    await act(async () => fireEvent.click(deleteButton(shown)));
    await waitFor(() => expect(service.account(account.id)).toBeNull());
    await waitFor(() => expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false));
  });

  it('keeps the button off for a word in the wrong case, and deletes for "DELETE" with blanks around it; the device signs out, no local data goes', async () => {
    const { context } = mount();
    const dialog = await openDeleteDialog('delete');
    expect(deleteButton(dialog).disabled).toBe(true);
    fireEvent.change(within(dialog).getByRole('textbox'), { target: { value: ' DELETE  ' } });
    expect(deleteButton(dialog).disabled).toBe(false);

    service.fault(DELETE, { delayMs: 300, times: 1 });
    fireEvent.click(deleteButton(dialog));
    expect(inert()).toEqual([true, true]);
    // Closing does nothing while it runs.
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    await waitFor(() => expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false));
    await waitFor(() => expect(inert()).toEqual([false, true]));

    const [request] = service.requestsTo(DELETE);
    expect(request!.body).toEqual({ action: 'delete_own_account', identity: account.id });
    expect(request!.headers.authorization).toMatch(/^Bearer /);
    expect(service.account(account.id)).toBeNull();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(context.deleteWorkspace).not.toHaveBeenCalled();
  });

  it.each([
    {
      name: 'a refused reply',
      fault: { status: 200, body: { success: false, errors: [{ message: 'Cancel the subscription first.' }] } },
      shown: 'Cancel the subscription first.',
    },
    {
      name: 'a refused reply without a message',
      fault: { status: 200, body: { success: false } },
      shown: 'The account could not be deleted. Try again.',
    },
    { name: 'a request without an answer', fault: { drop: true }, shown: /./ },
  ])('after $name: the dialog stays with the sentence, the account and the session too', async ({ fault, shown }) => {
    mount();
    const dialog = await openDeleteDialog();
    service.fault(DELETE, { ...fault, times: 1 });
    await act(async () => fireEvent.click(deleteButton(dialog)));
    await waitFor(() => expect(within(screen.getByRole('alertdialog')).getByRole('alert').textContent).toMatch(shown));
    expect(service.account(account.id)).not.toBeNull();
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(true);
    expect(inert()).toEqual([false, true]);
  });

  it('signs the deleted account out although the guards refuse: they hold the screen, not the dead credential', async () => {
    mount();
    const dialog = await openDeleteDialog();
    // The sign-out's own guard refuses once the service has deleted the account.
    removers.push(onWorkspaceSwitchRefusal(() => (service.account(account.id) === null ? 'Finish the open editor first.' : null)));
    await act(async () => fireEvent.click(deleteButton(dialog)));
    await waitFor(() => expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false));
    expect(host.record.has(AUTH_PROFILE_KEY)).toBe(false);
    expect(accountCredential(account.id)).toBeNull();
    expect(service.account(account.id)).toBeNull();
    expect(heldSignOut()).toBe(`${SIGN_OUT_HELD} Finish the open editor first.`);
    // Signed out: the page offers a sign-in, and the dialog is not offered again.
    await waitFor(() => expect(document.getElementById('settings-account-create')).not.toBeNull());
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await waitFor(() => expect(inert()).toEqual([false, true]));
  });

  it('with a sync session: closes the dialog before the switch guards, reopens it when they refuse, and refreshes the session after signing out', async () => {
    const refresh = vi.fn(async () => {});
    mount({ session: { refresh } });
    let refuse = true;
    // The guards see no open dialog (else they would refuse for the dialog itself), then this hook's answer.
    const seen: boolean[] = [];
    removers.push(
      onWorkspaceSwitchRefusal(() => {
        seen.push(document.querySelector('[aria-modal="true"]') !== null);
        return refuse ? 'Save the open draft first.' : null;
      }),
    );
    let dialog = await openDeleteDialog();
    await act(async () => fireEvent.click(deleteButton(dialog)));
    dialog = await screen.findByRole('alertdialog');
    expect(within(dialog).getByRole('alert').textContent).toBe('Save the open draft first.');
    expect(service.requestsTo(DELETE)).toEqual([]);

    refuse = false;
    await act(async () => fireEvent.click(deleteButton(dialog)));
    await waitFor(() => expect(refresh).toHaveBeenCalledOnce());
    expect(service.account(account.id)).toBeNull();
    expect(host.record.has(AUTH_TOKEN_KEY)).toBe(false);
    expect(heldSignOut()).toBeNull();
    expect(seen.every((open) => !open)).toBe(true);
  });
});
