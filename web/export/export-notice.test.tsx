// The export notice over the real bridge and a stand-in for the host's
// export commands and save dialog.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeExportHost } from '../testing/fakes/fake-export-host';
import { ACTION_FAILED, COPY_REMAINS, ExportNotice, SAVE_AS_CANCELLED, SAVED_AS } from './export-notice';
import { clearRecentCopy, currentRecentCopy } from './recent-copy';
import { saveExportBlob } from './save-export';

let host: FakeExportHost;
beforeEach(() => {
  host = new FakeExportHost().install();
});
afterEach(() => {
  cleanup();
  const current = currentRecentCopy();
  if (current !== null) clearRecentCopy(current);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const save = (name: string, text = '{"saved":true}') => act(() => saveExportBlob(new Blob([text]), name));
const button = (id: string) => document.getElementById(id) as HTMLButtonElement;
const message = () => document.getElementById('desktop-export-action-message')?.textContent ?? null;
const buttonsDisabled = () => ['desktop-export-dismiss', 'desktop-export-reveal', 'desktop-export-save-as'].map((id) => button(id).disabled);
/** Settles what the last click started. */
const settle = () => act(async () => {});

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

describe('ExportNotice', () => {
  it('shows nothing until a copy is saved, then the panel with the answered path', async () => {
    render(<ExportNotice />);
    expect(document.getElementById('desktop-export-notice')).toBeNull();
    await save('halvane-export-2026-12-14.json');

    const panel = screen.getByRole('complementary', { name: 'Saved export' });
    expect(panel.id).toBe('desktop-export-notice');
    expect(screen.getByRole('heading', { level: 2, name: 'Export saved and verified' })).toBeTruthy();
    expect(screen.getByRole('status').contains(document.getElementById('desktop-export-path'))).toBe(true);
    expect(document.getElementById('desktop-export-path')!.textContent).toBe(currentRecentCopy()!.path);
    expect(screen.getByRole('button', { name: 'Dismiss export confirmation' }).id).toBe('desktop-export-dismiss');
    expect(button('desktop-export-reveal').textContent).toBe('Show in folder');
    expect(button('desktop-export-save-as').textContent).toBe('Save As\u2026');
    expect(message()).toBeNull();
    expect(buttonsDisabled()).toEqual([false, false, false]);
  });

  it.each([
    ['MacIntel', 'Reveal in Finder'],
    ['Linux x86_64', 'Show in folder'],
    ['', 'Show in folder'],
  ])('names the reveal for the platform %j: %s', async (platform, label) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    render(<ExportNotice />);
    await save('a.json');
    expect(button('desktop-export-reveal').textContent).toBe(label);
  });

  it('reveals the shown copy and leaves the message empty', async () => {
    render(<ExportNotice />);
    await save('a.json');
    fireEvent.click(button('desktop-export-reveal'));
    await settle();
    expect(host.calls.at(-1)).toMatchObject({ command: 'export_reveal_copy', args: { path: currentRecentCopy()!.path } });
    expect(message()).toBeNull();
  });

  it('keeps every button disabled while the save dialog is open, then tells the outcome', async () => {
    const dialog = deferred<string | null>();
    host.answerDialogs(dialog.promise, null);
    render(<ExportNotice />);
    await save('halvane-export-2026-12-14.json', '{"exact": [1, 2]}');

    fireEvent.click(button('desktop-export-save-as'));
    await settle();
    expect(buttonsDisabled()).toEqual([true, true, true]);
    // A click on a disabled dismiss does nothing.
    fireEvent.click(button('desktop-export-dismiss'));
    expect(currentRecentCopy()).not.toBeNull();

    await act(async () => dialog.resolve('/home/user/Documents/copy.json'));
    await settle();
    expect(buttonsDisabled()).toEqual([false, false, false]);
    expect(message()).toBe(SAVED_AS);
    const dialogCall = host.calls.find((call) => call.command === 'plugin:dialog|save');
    expect(dialogCall?.args).toMatchObject({ options: { defaultPath: 'halvane-export-2026-12-14.json' } });
    const written = host.calls.find((call) => call.command === 'export_save')!;
    expect(decodeURIComponent(written.headers.get('x-path')!)).toBe('/home/user/Documents/copy.json');
    expect(new TextDecoder().decode(written.bytes)).toBe('{"exact": [1, 2]}');

    // The second dialog is cancelled: no write, and the message says so.
    fireEvent.click(button('desktop-export-save-as'));
    await settle();
    expect(message()).toBe(SAVE_AS_CANCELLED);
    expect(host.commands().filter((command) => command === 'export_save')).toHaveLength(1);
  });

  it.each([
    ['a host text', 'No such file or directory (os error 2)', ACTION_FAILED + COPY_REMAINS],
    ['an error object', new Error('The file manager is gone.'), 'The file manager is gone.' + COPY_REMAINS],
  ])('tells a failed reveal of %s and keeps the copy', async (_name, failure, shown) => {
    render(<ExportNotice />);
    await save('a.json');
    const copy = currentRecentCopy();
    if (typeof failure === 'string') host.fail('export_reveal_copy', failure);
    else host.breakTransport('export_reveal_copy', failure);
    fireEvent.click(button('desktop-export-reveal'));
    await settle();
    expect(message()).toBe(shown);
    expect(currentRecentCopy()).toBe(copy);
    expect(buttonsDisabled()).toEqual([false, false, false]);
  });

  it('replaces the panel for a newer copy, where the old panel’s late outcome never shows', async () => {
    const dialog = deferred<string | null>();
    host.answerDialogs(dialog.promise);
    render(<ExportNotice />);
    await save('first.json');
    fireEvent.click(button('desktop-export-save-as'));
    await settle();

    await save('second.json');
    expect(document.getElementById('desktop-export-path')!.textContent).toBe(currentRecentCopy()!.path);
    expect(buttonsDisabled()).toEqual([false, false, false]);
    await act(async () => dialog.resolve(null));
    await settle();
    expect(message()).toBeNull();
  });

  it('hides on dismiss, and the next save shows it again with no message', async () => {
    render(<ExportNotice />);
    await save('first.json');
    fireEvent.click(button('desktop-export-save-as'));
    await settle();
    expect(message()).toBe(SAVE_AS_CANCELLED);

    fireEvent.click(button('desktop-export-dismiss'));
    expect(document.getElementById('desktop-export-notice')).toBeNull();
    expect(currentRecentCopy()).toBeNull();

    await save('second.json');
    expect(document.getElementById('desktop-export-notice')).not.toBeNull();
    expect(message()).toBeNull();
  });
});
