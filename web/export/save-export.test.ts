// The save through the real bridge, over a stand-in for the host's export
// commands, and the recent copy it publishes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeExportHost } from '../testing/fakes/fake-export-host';
import { clearRecentCopy, currentRecentCopy, subscribeRecentCopy, type RecentCopy } from './recent-copy';
import { saveExportBlob } from './save-export';

let host: FakeExportHost;
const unsubscribes: (() => void)[] = [];
beforeEach(() => {
  host = new FakeExportHost().install();
});
afterEach(() => {
  const current = currentRecentCopy();
  if (current !== null) clearRecentCopy(current);
  for (const unsubscribe of unsubscribes.splice(0)) unsubscribe();
  vi.unstubAllGlobals();
});

const jsonBlob = (text: string) => new Blob([text], { type: 'application/json' });
const listen = (listener: () => void) => unsubscribes.push(subscribeRecentCopy(listener));

describe('saveExportBlob', () => {
  it('sends the bytes whole in one recovery-copy command and publishes the copy', async () => {
    await saveExportBlob(jsonBlob('{"a": "é"}'), 'halvane-export-2026-12-14.json');
    expect(host.commands()).toEqual(['export_recovery_copy']);
    const [call] = host.calls;
    expect(call!.headers.get('x-filename')).toBe('halvane-export-2026-12-14.json');
    expect(new TextDecoder().decode(call!.bytes)).toBe('{"a": "é"}');
    expect(currentRecentCopy()).toEqual({
      path: '/home/user/.local/share/com.halvane.desktop/recovery-exports/halvane-export-2026-12-14-0.json',
      filename: 'halvane-export-2026-12-14.json',
      bytes: call!.bytes,
    });
  });

  it('passes the host’s text on unchanged and leaves the recent copy as it was', async () => {
    await saveExportBlob(jsonBlob('{}'), 'first.json');
    const before = currentRecentCopy();
    const calls = vi.fn();
    listen(calls);
    host.fail('export_recovery_copy', 'No space left on device (os error 28)');
    await expect(saveExportBlob(jsonBlob('{}'), 'second.json')).rejects.toBe('No space left on device (os error 28)');
    expect(currentRecentCopy()).toBe(before);
    expect(calls).not.toHaveBeenCalled();
  });
});

describe('the recent copy', () => {
  it('calls every listener once per change, in the order they subscribed, one subscribed twice once', async () => {
    const heard: string[] = [];
    const first = () => heard.push('first');
    listen(first);
    listen(() => heard.push('second'));
    listen(first);
    await saveExportBlob(jsonBlob('{}'), 'a.json');
    expect(heard).toEqual(['first', 'second']);
    clearRecentCopy(currentRecentCopy()!);
    expect(heard).toEqual(['first', 'second', 'first', 'second']);
  });

  it('stops calling a listener once it is removed', async () => {
    const calls = vi.fn();
    subscribeRecentCopy(calls)();
    await saveExportBlob(jsonBlob('{}'), 'a.json');
    expect(calls).not.toHaveBeenCalled();
  });

  it('clears only for the very copy shown, not an equal one nor one a newer save replaced', async () => {
    await saveExportBlob(jsonBlob('{}'), 'first.json');
    const first = currentRecentCopy()!;
    await saveExportBlob(jsonBlob('{}'), 'second.json');
    const second = currentRecentCopy()!;
    const calls = vi.fn();
    listen(calls);

    clearRecentCopy(first);
    clearRecentCopy({ ...second } as RecentCopy);
    expect(currentRecentCopy()).toBe(second);
    expect(calls).not.toHaveBeenCalled();

    clearRecentCopy(second);
    expect(currentRecentCopy()).toBeNull();
    expect(calls).toHaveBeenCalledOnce();
  });
});
