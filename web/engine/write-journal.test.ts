import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clearWriteJournal,
  JOURNAL_KEY_PREFIX,
  JOURNAL_LIVE_LOCK_PREFIX,
  JOURNAL_SESSION_KEY,
  journalSession,
  openWriteJournal,
  type JournalEntry,
} from './write-journal';
import { LockRegistry, MemoryStorage, openTestWindow } from '../testing/fakes/journal-environment';

const entry = (id: string): JournalEntry => ({
  id,
  byTable: { actions: [{ type: 'upsert', key: `actions/${id}`, doc: { id, order: 0 } }] },
  mutation: { id, action: 'createAction', args: { id, input: {} }, clientMutatedAt: '2026-03-01T10:00:00.000Z' },
});

const journalKeys = () =>
  Object.keys(localStorage)
    .filter((key) => key.startsWith(JOURNAL_KEY_PREFIX))
    .sort();

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe('openWriteJournal', () => {
  it('keeps an entry under the workspace and session until it is committed', async () => {
    const { environment, session } = openTestWindow(new LockRegistry());
    const journal = openWriteJournal('w1', environment);
    const id = session.getItem(JOURNAL_SESSION_KEY)!;
    expect(id).toMatch(/^[0-9a-f-]{36}$/);

    const handle = journal.begin(entry('op-1'))!;
    expect(handle).toMatch(new RegExp(`^kest\\.flat-v1\\.journal\\.w1\\.${id}\\.\\d+$`));
    expect(journalKeys()).toEqual([handle]);
    const [item] = await journal.pending();
    expect(item).toEqual({ handle, entry: entry('op-1'), order: Number(handle.split('.').at(-1)), attempts: 0 });

    journal.commit(handle);
    expect(journalKeys()).toEqual([]);
    expect(await journal.pending()).toEqual([]);
  });

  it('keeps a failed entry and counts its attempts', async () => {
    const journal = openWriteJournal('w1', openTestWindow(new LockRegistry()).environment);
    const handle = journal.begin(entry('op-1'))!;
    journal.noteFailure(handle);
    journal.noteFailure(handle);
    expect((await journal.pending()).map((item) => item.attempts)).toEqual([2]);
    journal.noteFailure('kest.flat-v1.journal.w1.gone.1');
    expect(journalKeys()).toEqual([handle]);
  });

  it('answers its own entries and those of closed windows in order, never those of a live window', async () => {
    const registry = new LockRegistry();
    const closed = openTestWindow(registry);
    const live = openTestWindow(registry);
    const own = openTestWindow(registry);
    const earlier = openWriteJournal('w1', closed.environment);
    const other = openWriteJournal('w1', live.environment);
    const mine = openWriteJournal('w1', own.environment);
    const a = earlier.begin(entry('op-a'))!;
    const b = other.begin(entry('op-b'))!;
    const c = mine.begin(entry('op-c'))!;
    openWriteJournal('w2', closed.environment).begin(entry('op-elsewhere'));

    expect((await mine.pending()).map((item) => item.handle)).toEqual([c]);
    closed.locks.close();
    expect((await mine.pending()).map((item) => item.entry.id)).toEqual(['op-a', 'op-c']);
    expect((await other.pending()).map((item) => item.handle)).toEqual([a, b]);
    expect(registry.held.get(JOURNAL_LIVE_LOCK_PREFIX + own.session.getItem(JOURNAL_SESSION_KEY))).toBe(1);
  });

  it('takes its lock once, however often the journal is opened', () => {
    const registry = new LockRegistry();
    const window = openTestWindow(registry);
    const request = vi.spyOn(window.locks, 'request');
    openWriteJournal('w1', window.environment);
    openWriteJournal('w2', window.environment);
    expect(request).toHaveBeenCalledTimes(1);
    expect(request).toHaveBeenCalledWith(expect.stringMatching(/^kest\.flat-v1\.journal-live\./), { mode: 'shared' }, expect.any(Function));
  });

  it('counts every other session as gone without a lock manager', async () => {
    const first = openWriteJournal('w1', openTestWindow(new LockRegistry(), { locks: () => null }).environment);
    const second = openWriteJournal('w1', openTestWindow(new LockRegistry(), { locks: () => null }).environment);
    first.begin(entry('op-1'));
    expect((await second.pending()).map((item) => item.entry.id)).toEqual(['op-1']);
  });

  it('counts every key of the workspace as its own when session storage cannot keep the id', async () => {
    const registry = new LockRegistry();
    const other = openWriteJournal('w1', openTestWindow(registry).environment);
    const refusing = new MemoryStorage();
    refusing.setItem = () => {
      throw new DOMException('refused', 'QuotaExceededError');
    };
    const window = openTestWindow(registry, { sessionStorage: () => refusing });
    const mine = openWriteJournal('w1', window.environment);
    expect(journalSession(window.environment).stored).toBe(false);
    other.begin(entry('op-other'));
    mine.begin(entry('op-mine'));
    expect((await mine.pending()).map((item) => item.entry.id)).toEqual(['op-other', 'op-mine']);
  });

  it('answers null when local storage refuses the entry or is not there', () => {
    const full = new MemoryStorage();
    full.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    expect(openWriteJournal('w1', openTestWindow(new LockRegistry(), { localStorage: () => full }).environment).begin(entry('op-1'))).toBeNull();
    const unavailable = openWriteJournal('w1', openTestWindow(new LockRegistry(), { localStorage: () => null }).environment);
    expect(unavailable.begin(entry('op-1'))).toBeNull();
    expect(full.length).toBe(0);
  });

  it('never overwrites a kept entry, even when the clock went back', () => {
    const { environment, session } = openTestWindow(new LockRegistry());
    const journal = openWriteJournal('w1', environment);
    const later = Date.now() + 10 ** 9;
    vi.spyOn(Date, 'now').mockReturnValue(later);
    const taken = `${JOURNAL_KEY_PREFIX}w1.${session.getItem(JOURNAL_SESSION_KEY)}.${later}`;
    localStorage.setItem(taken, 'kept from before');
    const handle = journal.begin(entry('op-1'))!;
    expect(handle).not.toBe(taken);
    expect(localStorage.getItem(taken)).toBe('kept from before');
    expect(journal.begin(entry('op-2'))! > handle).toBe(true);
  });

  it('skips a damaged value without removing it', async () => {
    const { environment, session } = openTestWindow(new LockRegistry());
    const journal = openWriteJournal('w1', environment);
    const damaged = `${JOURNAL_KEY_PREFIX}w1.${session.getItem(JOURNAL_SESSION_KEY)}.5`;
    localStorage.setItem(damaged, '{not json');
    journal.begin(entry('op-1'));
    expect((await journal.pending()).map((item) => item.entry.id)).toEqual(['op-1']);
    expect(localStorage.getItem(damaged)).toBe('{not json');
  });

  it("refuses a workspace id that could reach into another workspace's keys", () => {
    expect(() => openWriteJournal('w1.x', openTestWindow(new LockRegistry()).environment)).toThrow('Invalid workspace database identity');
  });

  it("works on the page's own storages", async () => {
    const journal = openWriteJournal('w1');
    const handle = journal.begin(entry('op-1'))!;
    expect(sessionStorage.getItem(JOURNAL_SESSION_KEY)).not.toBeNull();
    expect((await journal.pending()).map((item) => item.handle)).toEqual([handle]);
  });
});

describe('clearWriteJournal', () => {
  it('removes every key of the workspace, of every session, and nothing else', () => {
    const registry = new LockRegistry();
    openWriteJournal('w1', openTestWindow(registry).environment).begin(entry('op-1'));
    openWriteJournal('w1', openTestWindow(registry).environment).begin(entry('op-2'));
    const otherWorkspace = openWriteJournal('w10', openTestWindow(registry).environment).begin(entry('op-3'))!;
    localStorage.setItem(`${JOURNAL_KEY_PREFIX}w1.stray`, 'x');
    localStorage.setItem('kest:boot', 'kept');
    clearWriteJournal('w1', openTestWindow(registry).environment);
    expect(journalKeys()).toEqual([otherWorkspace]);
    expect(localStorage.getItem('kest:boot')).toBe('kept');
  });

  it('fails without local storage, and when keys remain', () => {
    expect(() => clearWriteJournal('w1', openTestWindow(new LockRegistry(), { localStorage: () => null }).environment)).toThrow(
      new Error('Workspace recovery storage is unavailable; removal must be retried.'),
    );
    const stubborn = new MemoryStorage();
    const environment = openTestWindow(new LockRegistry(), { localStorage: () => stubborn }).environment;
    openWriteJournal('w1', environment).begin(entry('op-1'));
    stubborn.removeItem = () => {};
    expect(() => clearWriteJournal('w1', environment)).toThrow(new Error('Workspace recovery entries remain; removal must be retried.'));
    stubborn.removeItem = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    expect(() => clearWriteJournal('w1', environment)).toThrow(new Error('Workspace recovery storage is unavailable; removal must be retried.'));
  });
});
