// The settings' export section over a real engine on the flat-v1 store and
// the in-memory workspace database, saving through the real bridge to a
// stand-in for the host's export commands.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncContext, type SyncContextValue } from '../engine/sync-context';
import { Tables } from '../engine/tables';
import { WorkspaceEngine } from '../engine/workspace-engine';
import { putWrite } from '../store/backend/workspace-backend';
import { FlatWorkspaceStore } from '../store/flat-workspace-store';
import { engineStorageOf } from '../store/projection/flat-engine-storage';
import { FakeExportHost } from '../testing/fakes/fake-export-host';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import { ExportSection } from './export-section';
import { clearRecentCopy, currentRecentCopy } from './recent-copy';
import { EXPORT_SAVE_FAILED } from './save-export';

let host: FakeExportHost;
beforeEach(() => {
  localStorage.clear();
  host = new FakeExportHost().install();
});
afterEach(() => {
  cleanup();
  const current = currentRecentCopy();
  if (current !== null) clearRecentCopy(current);
  vi.unstubAllGlobals();
});

async function openSection() {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize();
  await store.change([], () => [
    putWrite('records', 'actions/a1', { id: 'a1', title: 'Water the plants', user_id: 'u1' }),
    putWrite('records', 'action_tags/a1/t1', { tag_id: 't1', action_id: 'a1' }),
  ]);
  const engine = new WorkspaceEngine({
    storage: engineStorageOf(store),
    root: new Tables(),
    mode: 'local',
    bound: false,
    workspaceId: 'w1',
    crossTab: false,
    externalRunner: true,
    journalLocalCommands: false,
    retainFailedJournalWrites: false,
    coherentHydration: () => store.readHydration(),
  });
  await engine.start();
  const session = { workspaceId: 'w1', name: 'Home', root: engine.root, engine, mode: 'local', bound: false } as SyncContextValue;
  render(
    <SyncContext.Provider value={session}>
      <ExportSection />
    </SyncContext.Provider>,
  );
}

const exportButton = () => screen.getByRole('button', { name: 'Export' });

describe('ExportSection', () => {
  it('saves the local export of the open workspace as the recent copy, the keyboard staying on Export', async () => {
    await openSection();
    exportButton().focus();
    await act(async () => fireEvent.click(exportButton()));
    // Busy, the button says so without being disabled: a disabled button would drop the focus to the page.
    const button = window.document.getElementById('settings-export') as HTMLButtonElement;
    expect([button.textContent, button.getAttribute('aria-disabled'), button.disabled]).toEqual(['Exporting…', 'true', false]);
    await vi.waitFor(() => expect(currentRecentCopy()).not.toBeNull());
    const [saved] = host.calls;
    expect(saved!.command).toBe('export_recovery_copy');
    expect(saved!.headers.get('x-filename')).toMatch(/^halvane-export-\d{4}-\d{2}-\d{2}\.json$/);
    const document = JSON.parse(new TextDecoder().decode(saved!.bytes));
    expect(document.scope).toBe('local');
    expect(document.data.actions).toEqual([{ id: 'a1', title: 'Water the plants' }]);
    expect(document.data.action_tags).toEqual([{ action_id: 'a1', tag_id: 't1' }]);
    expect(screen.queryByRole('alert')).toBeNull();
    await vi.waitFor(() => expect(exportButton().getAttribute('aria-disabled')).toBe('false'));
    expect(window.document.activeElement).toBe(exportButton());
  });

  it('says the file could not be saved when the host refuses it, and can try again', async () => {
    await openSection();
    host.fail('export_recovery_copy', 'No space left on device (os error 28)');
    await act(async () => fireEvent.click(exportButton()));
    expect((await screen.findByRole('alert')).textContent).toBe(EXPORT_SAVE_FAILED);
    expect(currentRecentCopy()).toBeNull();

    host.heal('export_recovery_copy');
    await act(async () => fireEvent.click(exportButton()));
    await vi.waitFor(() => expect(currentRecentCopy()).not.toBeNull());
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
