import { describe, expect, it } from 'vitest';
import type { RowOp } from './row-op';
import { UndoLog, type UndoStep } from './undo-log';

const op = (key: string, type: RowOp['type'] = 'upsert'): RowOp => ({ type, key, doc: { id: key.split('/')[1] } });
const step = (name: string, keys: string[], inverseKeys: string[] = keys): UndoStep => ({
  forward: { action: `do-${name}`, args: {}, byTable: { actions: keys.map((key) => op(key)) } },
  inverse: { action: `undo-${name}`, args: {}, byTable: { actions: inverseKeys.map((key) => op(key, 'delete')) } },
});

describe('UndoLog', () => {
  it('undoes newest first and forgets the redo steps on a new edit', () => {
    const log = new UndoLog();
    const [a, b, c] = [step('a', ['actions/1']), step('b', ['actions/2']), step('c', ['actions/3'])];
    expect(log.canUndo).toBe(false);
    log.record(a);
    log.record(b);
    expect(log.takeUndo()).toBe(b);
    log.pushRedo(b);
    expect(log.canRedo).toBe(true);
    log.record(c);
    expect(log.canRedo).toBe(false);
    expect(log.takeUndo()).toBe(c);
    expect(log.takeUndo()).toBe(a);
    expect(log.takeUndo()).toBeUndefined();
  });

  it('drops the undo and redo steps that touch a deleted key, on either side', () => {
    const log = new UndoLog();
    const touchesForward = step('a', ['actions/1']);
    const touchesInverse = step('b', ['actions/2'], ['actions/9']);
    const untouched = step('c', ['actions/3']);
    const redoTouched = step('d', ['actions/9']);
    log.record(touchesForward);
    log.record(touchesInverse);
    log.record(untouched);
    log.pushRedo(redoTouched);
    log.invalidateDeleted(new Set(['actions/1', 'actions/9']));
    expect(log.takeUndo()).toBe(untouched);
    expect(log.takeUndo()).toBeUndefined();
    expect(log.takeRedo()).toBeUndefined();
  });

  it('takes any iterable of keys, and removes a step wherever it is', () => {
    const log = new UndoLog();
    const a = step('a', ['actions/1']);
    const b = step('b', ['actions/2']);
    log.record(a);
    log.pushRedo(b);
    log.invalidateDeleted(['actions/7']);
    log.remove(b);
    expect(log.canRedo).toBe(false);
    expect(log.takeUndo()).toBe(a);
  });
});
