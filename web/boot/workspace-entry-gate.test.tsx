// The entry gate after the start-up decision chose the app: an account change
// that leaves the open workspace without its account moves to the entry
// screen, unless a sign-out holds the screen; an explicit request for the
// entry screen always moves, and ends the hold.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { endSignOutHold, heldSignOut, VAULT_ACCOUNT_CHANGED_EVENT } from '../account';
import { holdSignOutScreen } from '../account/sign-out-hold';
import { CATALOG_KEY, openEntryScreen } from '../sync';
import { WorkspaceEntryGate } from './workspace-entry-gate';

vi.mock('../sync', async (original) => ({ ...(await original<typeof import('../sync')>()), decideEntry: async () => false }));
vi.mock('./entry/workspace-entry-screen', () => ({ WorkspaceEntryScreen: () => <p>entry screen</p> }));

beforeEach(() => {
  localStorage.clear();
  // Bound to an account, and nobody is signed in: the account change asks for the entry screen.
  const entry = { name: 'Plans', vault: { memberAccountId: 'ada', syncIntent: 'on', remote: { id: 'v1', incarnation: 1 } } };
  localStorage.setItem(CATALOG_KEY, JSON.stringify({ version: 1, active: 'w1', workspaces: { w1: entry } }));
});
afterEach(() => {
  cleanup();
  endSignOutHold();
});

async function gateShowingTheApp() {
  render(
    <WorkspaceEntryGate>
      <p>workspace</p>
    </WorkspaceEntryGate>,
  );
  await screen.findByText('workspace');
}

describe('WorkspaceEntryGate', () => {
  it.each([
    { name: 'without a hold, the account change shows the entry screen', held: false, shown: 'entry screen' },
    { name: 'a held sign-out keeps the workspace through the account change', held: true, shown: 'workspace' },
  ])('$name', async ({ held, shown }) => {
    await gateShowingTheApp();
    if (held) holdSignOutScreen('Close the open dialog before switching workspaces. Its draft has been kept.');
    act(() => void window.dispatchEvent(new Event(VAULT_ACCOUNT_CHANGED_EVENT)));
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('shows the entry screen when asked, and the hold ends with it', async () => {
    await gateShowingTheApp();
    holdSignOutScreen('An import is running.');
    act(() => openEntryScreen());
    expect(screen.getByText('entry screen')).toBeTruthy();
    expect(heldSignOut()).toBeNull();
  });
});
