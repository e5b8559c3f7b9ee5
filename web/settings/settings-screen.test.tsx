// The logo chooser of the settings' general page, over a real engine on the
// flat-v1 store and the in-memory workspace database.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SyncContext, type SyncContextValue } from '../engine/sync-context';
import { Tables } from '../engine/tables';
import { WorkspaceEngine } from '../engine/workspace-engine';
import { FlatWorkspaceStore } from '../store/flat-workspace-store';
import { engineStorageOf } from '../store/projection/flat-engine-storage';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../testing/fakes/memory-workspace-database';
import { putWrite } from '../store/backend/workspace-backend';
import { LOGO_IDS, logoImage } from './logos';
import { SettingsScreen } from './settings-screen';

async function openWorkspace(settings?: Record<string, unknown>) {
  const store = new FlatWorkspaceStore(createMemoryWorkspaceBackend('w1', new MemoryWorkspaceDatabase()));
  await store.initialize();
  if (settings !== undefined) await store.change([], () => [putWrite('records', `user_settings/${String(settings.id)}`, settings)]);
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
  const onClose = vi.fn();
  render(
    <SyncContext.Provider value={session}>
      <SettingsScreen onClose={onClose} />
    </SyncContext.Provider>,
  );
  const stored = async () => (await store.database.read(['records'])).buckets.records!.map((entry) => entry.value);
  return { engine, store, stored, onClose };
}

const group = () => screen.getByRole('group', { name: 'Workspace logo' });
const radio = (name: string) => within(group()).getByRole('radio', { name }) as HTMLInputElement;
const checkedNames = () =>
  within(group())
    .getAllByRole('radio')
    .filter((input) => (input as HTMLInputElement).checked)
    .map((input) => (input as HTMLInputElement).value);

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(cleanup);

describe('the logo chooser', () => {
  it('offers the eight logos by name and picture, the workspace logo checked', async () => {
    await openWorkspace({ id: 's', logo: 'logo-12' });
    expect(screen.getByRole('heading', { name: 'General' })).toBeTruthy();
    const radios = within(group()).getAllByRole('radio') as HTMLInputElement[];
    expect(radios.map((input) => input.value)).toEqual([...LOGO_IDS]);
    expect(LOGO_IDS.map((id) => radio(`Logo ${id.slice(5)}`).value)).toEqual([...LOGO_IDS]);
    const pictures = group().querySelectorAll('img');
    expect([...pictures].map((image) => image.getAttribute('src'))).toEqual(LOGO_IDS.map(logoImage));
    expect(checkedNames()).toEqual(['logo-12']);
  });

  it('checks the default for a stored logo outside the eight', async () => {
    await openWorkspace({ id: 's', logo: 'LOGO-8' });
    expect(checkedNames()).toEqual(['logo-5']);
  });

  it('makes the settings row with the first choice and changes it with the next, through the engine', async () => {
    const { stored, engine } = await openWorkspace();
    expect(checkedNames()).toEqual(['logo-5']);
    const write = vi.spyOn(engine, 'mutate');

    await act(async () => fireEvent.click(radio('Logo 8')));
    expect(checkedNames()).toEqual(['logo-8']);
    expect(write.mock.calls[0]?.[0].action).toBe('upsertUserSettings');
    await act(async () => fireEvent.click(radio('Logo 15')));
    expect(write.mock.calls[1]?.[0].action).toBe('updateUserSettings');
    await Promise.all(write.mock.results.map((result) => result.value));

    const rows = engine.root.table('user_settings').rows;
    expect(rows).toHaveLength(1);
    expect(rows[0]?.logo).toBe('logo-15');
    expect(await stored()).toEqual([{ id: rows[0]?.id, logo: 'logo-15' }]);
    expect(checkedNames()).toEqual(['logo-15']);
  });

  it('keeps the other settings of the row', async () => {
    const { stored } = await openWorkspace({ id: 's', logo: 'logo-4', theme: 'dark' });
    await act(async () => fireEvent.click(radio('Logo 6')));
    await vi.waitFor(async () => expect(await stored()).toEqual([{ id: 's', logo: 'logo-6', theme: 'dark' }]));
  });

  it('is disabled while the workspace is read-only', async () => {
    const { engine } = await openWorkspace({ id: 's', logo: 'logo-7' });
    act(() => engine.setReadOnly(true));
    expect((group() as HTMLFieldSetElement).disabled).toBe(true);
    act(() => engine.setReadOnly(false));
    expect((group() as HTMLFieldSetElement).disabled).toBe(false);
  });

  it('says so when the choice is refused, and the logo stays', async () => {
    const { engine, stored } = await openWorkspace({ id: 's', logo: 'logo-7' });
    act(() => engine.setFrozen(true));
    await act(async () => fireEvent.click(radio('Logo 10')));
    expect(screen.getByRole('alert').textContent).toMatch(/^The logo could not be changed: .*Nothing was changed/);
    expect(checkedNames()).toEqual(['logo-7']);
    expect(await stored()).toEqual([{ id: 's', logo: 'logo-7' }]);
  });

  it('goes back to the workspace', async () => {
    const { onClose } = await openWorkspace();
    fireEvent.click(screen.getByRole('button', { name: 'Back to workspace' }));
    expect(onClose).toHaveBeenCalledOnce();
  });
});
