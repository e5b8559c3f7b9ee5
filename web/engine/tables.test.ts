import { autorun, runInAction } from 'mobx';
import { describe, expect, it } from 'vitest';
import { Tables } from './tables';

const row = (id: string, title: string) => ({ id, title });

describe('Tables', () => {
  it('re-runs a view of one key when that key changes, and not for others', () => {
    const actions = new Tables().table('actions');
    runInAction(() => actions.replace(new Map([['a', row('a', 'one')]])));
    const seen: (string | undefined)[] = [];
    const stop = autorun(() => {
      seen.push(actions.get('a')?.title as string | undefined);
    });
    runInAction(() => actions.put('b', row('b', 'other')));
    runInAction(() => actions.put('a', row('a', 'two')));
    runInAction(() => actions.remove('a'));
    runInAction(() => actions.put('a', row('a', 'back')));
    runInAction(() => actions.replace(new Map([['a', row('a', 'replaced')]])));
    stop();
    expect(seen).toEqual(['one', 'two', undefined, 'back', 'replaced']);
  });

  it('follows size, rows and their order, and tells row listeners each change of a replace', () => {
    const actions = new Tables().table('actions');
    const kept = row('k', 'kept');
    runInAction(() =>
      actions.replace(
        new Map([
          ['x', row('x', 'gone')],
          ['k', kept],
        ]),
      ),
    );
    const sizes: number[] = [];
    const stop = autorun(() => {
      sizes.push(actions.size);
    });
    const changes: string[] = [];
    const unlisten = actions.observeRows((before, after) => changes.push(`${String(before?.title)}>${String(after?.title)}`));
    runInAction(() =>
      actions.replace(
        new Map([
          ['n', row('n', 'new')],
          ['k', kept],
        ]),
      ),
    );
    unlisten();
    stop();
    expect(changes).toEqual(['gone>undefined', 'undefined>new']);
    expect(actions.rows.map((r) => r.id)).toEqual(['n', 'k']);
    expect(sizes).toEqual([2, 2]);
    expect(actions.has('x')).toBe(false);
  });
});
