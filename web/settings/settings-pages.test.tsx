// The settings screen's pages: the list, the page shown, and a page that
// starts afresh each time it is chosen.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SyncContext, type SyncContextValue } from '../engine/sync-context';
import { tablesWith } from '../testing/unit/workspace-session';
import { SettingsScreen } from './settings-screen';

afterEach(cleanup);

// The logo chooser of the general page reads the tables and whether the engine is read-only.
const session = { root: tablesWith(), engine: { readOnly: false } } as unknown as SyncContextValue;
const wrapper = ({ children }: { children: ReactNode }) => <SyncContext.Provider value={session}>{children}</SyncContext.Provider>;

describe('the settings pages', () => {
  it('lists General, the pages handed in and the sync diagnostics, shows the chosen one, and mounts a page anew each time it is chosen', () => {
    const mounts = vi.fn();
    function Counted({ name }: { name: string }) {
      const [text] = useState(() => {
        mounts(name);
        return `${name} content`;
      });
      return <p>{text}</p>;
    }
    const pages = [
      { id: 'account', label: 'Account', render: () => <Counted name="account" /> },
      { id: 'devices', label: 'Devices', render: () => <Counted name="devices" /> },
    ];
    render(<SettingsScreen onClose={() => {}} generalSections={<p>Updates section</p>} pages={pages} />, { wrapper });
    const nav = screen.getByRole('navigation', { name: 'Settings pages' });
    const link = (name: string) => within(nav).getByRole('button', { name });
    expect(
      within(nav)
        .getAllByRole('button')
        .map((button) => [button.textContent, button.getAttribute('aria-current')]),
    ).toEqual([
      ['General', 'page'],
      ['Account', null],
      ['Devices', null],
      ['Sync diagnostics', null],
    ]);
    expect(screen.getByRole('region', { name: 'General' }).textContent).toContain('Updates section');

    fireEvent.click(link('Devices'));
    expect(screen.getByRole('region', { name: 'Devices' }).textContent).toBe('Devicesdevices content');
    expect(screen.queryByRole('group', { name: 'Workspace logo' })).toBeNull();
    expect(link('Devices').getAttribute('aria-current')).toBe('page');
    fireEvent.click(link('Account'));
    fireEvent.click(link('Devices'));
    expect(mounts.mock.calls.map(([name]) => name)).toEqual(['devices', 'account', 'devices']);
    fireEvent.click(link('General'));
    expect(screen.getByRole('group', { name: 'Workspace logo' })).toBeTruthy();
  });
});
