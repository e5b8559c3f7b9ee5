import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { appVersion } from '../onboarding';
import { DesktopUpdatesSection } from './desktop-updates-section';
import { StoreProvider } from './store-provider';
import { UiStore, type DesktopUpdateState } from './ui-store';
import type { WorkspaceUpdater } from './workspace-updater';

afterEach(cleanup);

function renderSection(update: DesktopUpdateState | null) {
  const ui = new UiStore();
  ui.setDesktopUpdate(update);
  const updater: WorkspaceUpdater = { launch: vi.fn(), check: vi.fn(async () => {}), restart: vi.fn(async () => {}) };
  render(
    <StoreProvider stores={{ ui }}>
      <DesktopUpdatesSection updater={updater} />
    </StoreProvider>,
  );
  const button = () => screen.getByRole('button') as HTMLButtonElement;
  return { ui, updater, button };
}

describe('DesktopUpdatesSection', () => {
  it.each([
    [null, 'Updates are checked on launch and when the server reports a newer version.', 'Check for updates', false],
    [{ version: appVersion, phase: 'checking' }, 'Checking for updates…', 'Checking…', true],
    [{ version: appVersion, phase: 'current' }, 'You’re up to date.', 'Check for updates', false],
    [{ version: '1.6.18', phase: 'downloading', downloadedBytes: 0 }, 'Downloading an update.', 'Downloading…', true],
    [{ version: '1.6.18', phase: 'installing' }, 'Download complete. Installing the update…', 'Installing…', true],
    [{ version: '1.6.18', phase: 'ready' }, 'Version 1.6.18 is ready; restart to use it.', 'Restart to update', false],
    [{ version: '1.6.18', phase: 'failed' }, 'The last check did not complete. Try again.', 'Check for updates', false],
  ])('says the state of %j', (update, text, label, busy) => {
    const { button } = renderSection(update);
    expect(document.getElementById('desktop-update-status')?.textContent).toBe(`Version ${appVersion}. ${text}`);
    expect(button().textContent).toBe(label);
    expect([button().disabled, button().getAttribute('aria-busy')]).toEqual([busy, String(busy)]);
    expect(document.querySelector('#desktop-update-check .spinner') !== null).toBe(busy);
  });

  it.each([
    [0, 1000, '0%', '0'],
    [333, 1000, '33%', '33'],
    [999, 1000, '99%', '99'],
    [1500, 1000, '100%', '100'],
  ])('shows %i of %i bytes as %s', (downloadedBytes, totalBytes, line, now) => {
    renderSection({ version: '1.6.18', phase: 'downloading', downloadedBytes, totalBytes });
    const block = document.getElementById('desktop-update-download');
    expect(block?.textContent).toBe(`Downloading version 1.6.18${line}`);
    const bar = screen.getByRole('progressbar', { name: 'Update download progress' });
    expect(bar.id).toBe('desktop-update-progress');
    expect(bar.getAttribute('aria-valuenow')).toBe(now);
  });

  it('shows an indeterminate bar without a total', () => {
    renderSection({ version: '1.6.18', phase: 'downloading', downloadedBytes: 4096 });
    const bar = screen.getByRole('progressbar', { name: 'Update download progress' });
    expect(bar.hasAttribute('aria-valuenow')).toBe(false);
    expect(bar.className).toContain('indeterminate');
    expect(document.getElementById('desktop-update-download')?.textContent).not.toContain('%');
  });

  it('restarts when ready and checks otherwise, with the UI store’s setter', async () => {
    const ready = renderSection({ version: '1.6.18', phase: 'ready' });
    await act(async () => fireEvent.click(ready.button()));
    expect(ready.updater.restart).toHaveBeenCalledWith(ready.ui.setDesktopUpdate);
    expect(ready.updater.check).not.toHaveBeenCalled();
    cleanup();
    const failed = renderSection({ version: '1.6.17', phase: 'failed' });
    await act(async () => fireEvent.click(failed.button()));
    expect(failed.updater.check).toHaveBeenCalledWith(failed.ui.setDesktopUpdate);
    expect(failed.updater.restart).not.toHaveBeenCalled();
  });

  it('links to the changelog outside the window', () => {
    renderSection(null);
    const link = screen.getByRole('link', { name: 'View changelog' });
    expect(link.id).toBe('desktop-update-changelog');
    expect(link.getAttribute('href')).toMatch(/\/changelog$/);
    expect(link.getAttribute('target')).toBe('_blank');
  });
});
