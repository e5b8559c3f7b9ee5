// Undo and redo of the engine's own edits. Each step keeps both directions as
// whole-row operations with the engine operation that carries them, so an
// undo is an ordinary edit that storage queues like any other.

import { action, computed, makeObservable, observable } from 'mobx';
import type { MutationArgs } from './mutation-record';
import type { ByTable } from './row-op';

/** One direction of a step: the operation, its args (without the time) and its rows. */
export interface EditSide {
  action: string;
  args: Omit<MutationArgs, 'clientMutatedAt'>;
  byTable: ByTable;
}

export interface UndoStep {
  forward: EditSide;
  inverse: EditSide;
}

const keysOf = (side: EditSide) => Object.values(side.byTable).flatMap((operations) => operations.map((operation) => operation.key));

export class UndoLog {
  private readonly undoSteps = observable.array<UndoStep>([], { deep: false });
  private readonly redoSteps = observable.array<UndoStep>([], { deep: false });

  constructor() {
    makeObservable(this, {
      canUndo: computed,
      canRedo: computed,
      record: action,
      takeUndo: action,
      takeRedo: action,
      pushUndo: action,
      pushRedo: action,
      remove: action,
      invalidateDeleted: action,
    });
  }

  get canUndo(): boolean {
    return this.undoSteps.length > 0;
  }

  get canRedo(): boolean {
    return this.redoSteps.length > 0;
  }

  /** A new edit: it can be undone, and what was undone before can no longer be redone. */
  record(step: UndoStep): void {
    this.undoSteps.push(step);
    this.redoSteps.clear();
  }

  takeUndo(): UndoStep | undefined {
    return this.undoSteps.pop();
  }

  takeRedo(): UndoStep | undefined {
    return this.redoSteps.pop();
  }

  pushUndo(step: UndoStep): void {
    this.undoSteps.push(step);
  }

  pushRedo(step: UndoStep): void {
    this.redoSteps.push(step);
  }

  /** Forgets a step wherever it is (its edit never reached storage). */
  remove(step: UndoStep): void {
    this.undoSteps.remove(step);
    this.redoSteps.remove(step);
  }

  /**
   * Drops the undo and redo steps that touch any of the keys: undoing an edit
   * of a row that is gone would bring back or change a row nobody has.
   */
  invalidateDeleted(keys: Iterable<string>): void {
    const deleted = keys instanceof Set ? (keys as ReadonlySet<string>) : new Set(keys);
    if (deleted.size === 0) return;
    const touches = (step: UndoStep) => [...keysOf(step.forward), ...keysOf(step.inverse)].some((key) => deleted.has(key));
    const keptUndo = this.undoSteps.filter((step) => !touches(step));
    if (keptUndo.length !== this.undoSteps.length) this.undoSteps.replace(keptUndo);
    const keptRedo = this.redoSteps.filter((step) => !touches(step));
    if (keptRedo.length !== this.redoSteps.length) this.redoSteps.replace(keptRedo);
  }
}
