// The workspace engine as far as it goes yet: observable tables that a view
// edits at once, each edit journaled before storage is touched and then
// written through the engine storage interface, undo and redo, and the
// hydration that makes the tables show what storage holds.
//
// The engine knows which storage state its tables show by the projection
// counter it has "seen". A hydration, an adopted partial refresh, or one of
// its own writes that provably followed directly on the seen state moves it;
// anything else leaves a hydration owed, which the next resume pays. While a
// write is in flight nothing from storage is applied, since storage may not
// have the edit the tables already show.

import { makeObservable, observable, runInAction } from 'mobx';
import { applyTableOps } from './apply-table-ops';
import type { CaptureSubmission } from './capture-submission';
import type { EngineStorage, HydrationRead, StorageWrite } from './engine-storage';
import type { MutationArgs, MutationRecord } from './mutation-record';
import { traceFailure } from '../lib/boot-trace';
import { randomUuid } from '../lib/random-uuid';
import { recordKey, type WorkspaceRow } from './record-key';
import type { ByTable, RowOp } from './row-op';
import type { Tables } from './tables';
import { UndoLog, type EditSide, type UndoStep } from './undo-log';
import { WorkspaceError } from './workspace-error';
import { isWorkspaceTable } from './workspace-tables';
import { journalQuietly, replayJournal, type JournalEntry, type JournalHandle, type WriteJournal } from './write-journal';

/** A hydration is read again at most this often in one go when writes keep landing during its read. */
const HYDRATION_ATTEMPTS = 8;

export interface WorkspaceEngineOptions {
  storage: EngineStorage;
  root: Tables;
  mode: 'local';
  /** The workspace is being published or bound to a vault: storage queues every edit. */
  bound: boolean;
  workspaceId: string;
  /** Other tabs of the same workspace are told of each write, and this engine resumes on theirs. */
  crossTab: boolean;
  /** Someone else delivers storage's queue; the engine only adopts what it changed. */
  externalRunner: boolean;
  journalLocalCommands: boolean;
  retainFailedJournalWrites: boolean;
  /** The one source of full hydrations. */
  coherentHydration(): Promise<HydrationRead>;
  commitCapture?(submission: CaptureSubmission): Promise<string>;
  journal?: WriteJournal;
  /** Replaces the engine's own replay of the journal at start. */
  journalRecovery?(): Promise<void>;
  readOnly?: boolean;
}

/** An edit as a view makes it: the operation, its args and the whole new rows. */
export interface EngineEdit {
  /** The camelCase engine operation. */
  action: string;
  /** The mutation's args without the time, which the engine adds. */
  args: Omit<MutationArgs, 'clientMutatedAt'>;
  byTable: ByTable;
  /** The operation that undoes the edit; an edit without one is not recorded for undo. */
  inverse?: { action: string; args: Omit<MutationArgs, 'clientMutatedAt'> };
}

/** The edit of one row of a row table: args {id, input}, the row upserted whole. */
export function rowEdit(
  table: string,
  row: WorkspaceRow,
  action: string,
  input: Record<string, unknown>,
  inverse?: EngineEdit['inverse'],
): EngineEdit {
  return {
    action,
    args: { id: row.id, input },
    byTable: { [table]: [{ type: 'upsert', key: recordKey(table, row), doc: row }] },
    ...(inverse !== undefined ? { inverse } : {}),
  };
}

const jsonCopy = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

const takenBack = new WeakSet<object>();

/** Whether the failure is of an edit storage refused after the tables showed it, which they no longer do. */
export function wasTakenBack(error: unknown): boolean {
  return typeof error === 'object' && error !== null && takenBack.has(error);
}

export class WorkspaceEngine {
  readonly storage: EngineStorage;
  readonly root: Tables;
  readonly undoLog = new UndoLog();
  readonly mode = 'local';
  readonly bound: boolean;
  readonly workspaceId: string;
  readonly crossTab: boolean;
  readonly externalRunner: boolean;

  hydrated = false;
  frozen = false;
  readOnly: boolean;

  private readonly options: WorkspaceEngineOptions;
  private started = false;
  private stopped = false;
  /** The projection counter the tables show; null before the first hydration. */
  private seen: number | null = null;
  private hydrationOwed = true;
  /** Set when something must be read again once the writes in flight have landed. */
  private refreshWhenIdle = false;
  private hydration: Promise<boolean> | null = null;
  private hydrateAgain = false;
  private holds = 0;
  private writesInFlight = 0;
  private writesBegun = 0;
  private writeChain: Promise<unknown> = Promise.resolve();
  private bus: BroadcastChannel | null = null;

  constructor(options: WorkspaceEngineOptions) {
    this.options = options;
    this.storage = options.storage;
    this.root = options.root;
    this.bound = options.bound;
    this.workspaceId = options.workspaceId;
    this.crossTab = options.crossTab;
    this.externalRunner = options.externalRunner;
    this.readOnly = options.readOnly ?? false;
    makeObservable<WorkspaceEngine>(this, { hydrated: observable, frozen: observable, readOnly: observable });
  }

  /** Replays what the journal kept from earlier runs, then hydrates. */
  async start(): Promise<void> {
    if (this.started || this.stopped) return;
    this.started = true;
    this.openBus();
    await this.recoverJournal();
    await this.hydrate();
  }

  /** Ends the engine: nothing more is applied or written. Writes already handed to storage still land. */
  stop(): void {
    this.stopped = true;
    this.bus?.close();
    this.bus = null;
  }

  /** The cross-window freeze: edits are refused until thawed. */
  setFrozen(frozen: boolean): void {
    runInAction(() => {
      this.frozen = frozen;
    });
  }

  setReadOnly(readOnly: boolean): void {
    runInAction(() => {
      this.readOnly = readOnly;
    });
  }

  /**
   * Applies the edit to the tables at once (before the first await, so the
   * views re-render in the same turn) and writes it to storage; resolves
   * when it has landed.
   */
  async mutate(edit: EngineEdit): Promise<void> {
    this.assertWritable();
    const byTable = jsonCopy(edit.byTable);
    const before = this.inverseOf(byTable);
    const step: UndoStep | null =
      edit.inverse === undefined
        ? null
        : { forward: { action: edit.action, args: jsonCopy(edit.args), byTable }, inverse: { ...jsonCopy(edit.inverse), byTable: before } };
    await this.edit(
      { action: edit.action, args: edit.args, byTable },
      [],
      () => {
        if (step !== null) this.undoLog.record(step);
      },
      () => {
        if (step !== null) this.undoLog.remove(step);
      },
    );
  }

  /** Undoes the newest undoable edit; false when there is none. */
  async undo(): Promise<boolean> {
    this.assertWritable();
    const step = this.undoLog.takeUndo();
    if (step === undefined) return false;
    // Rows the edit deleted come back: storage must show them over a deletion.
    await this.edit(
      step.inverse,
      restoredBy(step.inverse, step.forward),
      () => this.undoLog.pushRedo(step),
      () => {
        // The edit is still in storage: it can be undone again.
        this.undoLog.remove(step);
        this.undoLog.pushUndo(step);
      },
    );
    return true;
  }

  async redo(): Promise<boolean> {
    this.assertWritable();
    const step = this.undoLog.takeRedo();
    if (step === undefined) return false;
    await this.edit(
      step.forward,
      restoredBy(step.forward, step.inverse),
      () => this.undoLog.pushUndo(step),
      () => {
        this.undoLog.remove(step);
        this.undoLog.pushRedo(step);
      },
    );
    return true;
  }

  /**
   * Row writes without an engine operation (a local workspace's own
   * bookkeeping); storage refuses them in a bound workspace. The replay id
   * makes a repeated write land once.
   */
  async applyRows(byTable: ByTable, replayId: string = randomUuid()): Promise<void> {
    this.assertWritable();
    const rows = jsonCopy(byTable);
    this.assertRows(rows);
    const handle = this.beginJournal({ id: replayId, byTable: rows, mutation: null });
    this.applyToTables(rows);
    await this.enqueueWrite(handle, () => this.storage.applyLocalMany(rows, replayId));
  }

  /** Stores a quick capture; answers the id of the action it created, which the tables then show. */
  async submitCapture(submission: CaptureSubmission): Promise<string> {
    this.assertWritable();
    const commit = this.options.commitCapture;
    if (commit === undefined) throw new WorkspaceError('capture_unavailable');
    let actionId = '';
    await this.enqueueWrite(null, async () => {
      actionId = await commit(submission);
      // The rows come from storage: the tables must be read again.
      this.hydrationOwed = true;
      return null;
    });
    await this.resumeQuietly('capture');
    return actionId;
  }

  /** Reads storage's counter and hydrates when it moved past what the tables show, or a hydration is owed. */
  async resume(): Promise<void> {
    if (this.stopped) return;
    const counter = await this.storage.changeCounter();
    if (this.hydrationOwed || this.seen === null || counter > this.seen) await this.hydrate();
  }

  /**
   * Replaces the tables by a full read of storage. Answers whether it was
   * applied; when writes are in flight or a hold is on, it is owed instead.
   */
  hydrate(): Promise<boolean> {
    if (this.hydration !== null) {
      this.hydrateAgain = true;
      return this.hydration;
    }
    const run = async () => {
      try {
        let applied = false;
        let attempts = 0;
        do {
          this.hydrateAgain = false;
          applied = await this.hydrateOnce();
        } while (this.hydrateAgain && !this.stopped && ++attempts < HYDRATION_ATTEMPTS);
        return applied;
      } finally {
        this.hydration = null;
      }
    };
    this.hydration = run();
    return this.hydration;
  }

  /** Keeps hydrations from replacing the tables until the answer is called. */
  holdHydration(): () => void {
    this.holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds -= 1;
      if (this.holds === 0 && this.hydrationOwed) void this.resumeQuietly('hold');
    };
  }

  /**
   * Applies a change someone else made to storage without a full read:
   * only when the tables show exactly the state before it and nothing of
   * the engine's own is under way. Answers whether it was applied.
   */
  adoptExternalProjection(before: number, after: number, apply: () => void): boolean {
    if (!this.externalRunner || this.stopped || this.seen !== before) return false;
    if (this.writesInFlight > 0 || this.holds > 0 || this.hydration !== null || this.hydrationOwed) return false;
    if (after < before) return false;
    try {
      runInAction(apply);
    } catch (error) {
      // Part of it may have been applied: only a full read is sure again.
      this.hydrationOwed = true;
      throw error;
    }
    this.seen = after;
    return true;
  }

  private async hydrateOnce(): Promise<boolean> {
    const begun = this.writesBegun;
    const asked = await this.storage.changeCounter();
    const read = await this.options.coherentHydration();
    if (this.stopped) return false;
    const behind = read.counter < asked;
    if (this.writesInFlight > 0 || this.holds > 0 || this.writesBegun !== begun || behind) {
      this.hydrationOwed = true;
      // Read again at once when nothing else will bring it: a write landed
      // during the read, or the read was older than the counter asked for.
      if (this.writesInFlight > 0) this.refreshWhenIdle = true;
      else if (this.holds === 0) this.hydrateAgain = true;
      return false;
    }
    runInAction(() => {
      this.root.replaceAll(read.rows);
      this.undoLog.invalidateDeleted(read.deletedKeys);
      this.hydrated = true;
    });
    read.adopt();
    this.seen = read.counter;
    this.hydrationOwed = false;
    return true;
  }

  private assertWritable(): void {
    if (this.stopped) throw new WorkspaceError('engine_stopped');
    if (this.readOnly) throw new WorkspaceError('workspace_read_only');
    if (this.frozen) throw new WorkspaceError('workspace_frozen');
  }

  /** The same checks storage makes, before the tables are touched. */
  private assertRows(byTable: ByTable): void {
    for (const [table, operations] of Object.entries(byTable)) {
      for (const operation of operations) {
        const { key } = operation;
        if (!isWorkspaceTable(table) || typeof key !== 'string' || !key.startsWith(`${table}/`)) {
          throw new WorkspaceError('invalid_record_identity');
        }
        if (operation.type === 'upsert' && recordKey(table, operation.doc) !== key) throw new WorkspaceError('invalid_record_identity');
      }
    }
  }

  /** The operations that put back what the tables hold now under the edit's keys. */
  private inverseOf(byTable: ByTable): ByTable {
    this.assertRows(byTable);
    const inverse: ByTable = {};
    for (const [table, operations] of Object.entries(byTable)) {
      const target = this.root.lookup(table)!;
      const seen = new Set<string>();
      const undo: RowOp[] = [];
      for (const operation of operations) {
        if (seen.has(operation.key)) continue;
        seen.add(operation.key);
        const present = target.atKey(operation.key.slice(table.length + 1));
        undo.push(
          present === undefined ? { type: 'delete', key: operation.key, doc: operation.doc } : { type: 'upsert', key: operation.key, doc: present },
        );
      }
      inverse[table] = undo;
    }
    return inverse;
  }

  private async edit(side: EditSide, restoreKeys: string[], applied: () => void, failed: () => void): Promise<void> {
    const clientMutatedAt = new Date().toISOString();
    const mutation: MutationRecord = {
      id: randomUuid(),
      action: side.action,
      args: { ...jsonCopy(side.args), clientMutatedAt },
      clientMutatedAt,
      ...(restoreKeys.length > 0 ? { restoreKeys } : {}),
    };
    const { byTable } = side;
    let handle: JournalHandle | null;
    try {
      // Journaled first: refused, the edit fails before anything shows it.
      handle = this.beginJournal({ id: mutation.id, byTable, mutation });
    } catch (error) {
      failed();
      throw error;
    }
    const before = this.inverseOf(byTable);
    this.applyToTables(byTable);
    const shown = this.inverseOf(byTable);
    applied();
    try {
      await this.enqueueWrite(handle, () => this.storage.applyLocalManyAndEnqueue(byTable, mutation));
    } catch (error) {
      failed();
      this.takeBack(before, shown);
      // The host rejects with its plain text: an Error of that text carries the mark.
      const marked = typeof error === 'object' && error !== null ? error : new Error(String(error));
      takenBack.add(marked);
      throw marked;
    }
  }

  // Storage refused the edit: the tables stop showing it, as a hydration
  // would (which a damaged database may not allow). A row a later edit has
  // changed since is left to that edit.
  private takeBack(before: ByTable, shown: ByTable): void {
    runInAction(() => {
      for (const [table, operations] of Object.entries(before)) {
        const target = this.root.lookup(table)!;
        const ops = operations.filter((operation, index) => {
          const now = target.atKey(operation.key.slice(table.length + 1));
          const left = shown[table]![index]!;
          return left.type === 'delete' ? now === undefined : now !== undefined && JSON.stringify(now) === JSON.stringify(left.doc);
        });
        applyTableOps(this.root, table, ops);
      }
    });
  }

  private beginJournal(entry: JournalEntry): JournalHandle | null {
    const journal = this.options.journal;
    if (journal === undefined || !this.options.journalLocalCommands) return null;
    const handle = journal.begin(entry);
    if (handle === null) throw new WorkspaceError('draft_storage_failed');
    return handle;
  }

  private applyToTables(byTable: ByTable): void {
    runInAction(() => {
      for (const [table, operations] of Object.entries(byTable)) applyTableOps(this.root, table, operations);
    });
  }

  /**
   * Writes one at a time, in the order they were made, so storage queues
   * them in the order the tables show them.
   */
  private enqueueWrite(handle: JournalHandle | null, run: () => Promise<StorageWrite | null>): Promise<void> {
    this.writesInFlight += 1;
    this.writesBegun += 1;
    const journal = this.options.journal;
    const landed = this.writeChain.then(async () => {
      let written: StorageWrite | null;
      try {
        written = await run();
      } catch (error) {
        if (handle !== null) {
          if (this.options.retainFailedJournalWrites) journalQuietly(() => journal!.noteFailure(handle));
          else journalQuietly(() => journal!.commit(handle));
        }
        // The tables show an edit storage does not have: read storage again.
        this.hydrationOwed = true;
        this.refreshWhenIdle = true;
        throw error;
      }
      if (handle !== null) journalQuietly(() => journal!.commit(handle));
      if (written !== null) this.noteOwnCommit(written);
      this.announce();
    });
    const settled = landed.finally(() => {
      this.writesInFlight -= 1;
      if (this.writesInFlight === 0) this.idle();
    });
    this.writeChain = settled.catch(() => {});
    return settled;
  }

  // A write answers the database counter after its commit. When it committed
  // and was computed on the seen state (its storage says so, or the counter
  // is the seen one plus one), the tables (which already show the edit) show
  // the new state too. A write that committed nothing (stored before under
  // its replay key) answers the counter it read: anything past the seen
  // counter there is another writer's, which only a hydration shows.
  private noteOwnCommit({ counter, committed }: StorageWrite): void {
    if (this.seen === null || counter === this.seen) return;
    if (committed && (counter === this.seen + 1 || this.storage.writeBasis?.(counter) === this.seen)) this.seen = counter;
    else this.hydrationOwed = true;
  }

  private idle(): void {
    if (!this.refreshWhenIdle || this.stopped) return;
    this.refreshWhenIdle = false;
    void this.resumeQuietly('idle');
  }

  // Background resumes: the next occasion (a write, a message, a resume of
  // the runner) tries again, so a failure ends here, in the boot trace.
  private async resumeQuietly(after: 'capture' | 'hold' | 'idle' | 'bus'): Promise<void> {
    try {
      await this.resume();
    } catch (error) {
      traceFailure('engine:resumeFailed', error, { after });
    }
  }

  private async recoverJournal(): Promise<void> {
    try {
      if (this.options.journalRecovery !== undefined) {
        await this.options.journalRecovery();
        return;
      }
      const journal = this.options.journal;
      if (journal === undefined) return;
      await replayJournal(journal, (entry) =>
        entry.mutation !== null
          ? this.storage.applyLocalManyAndEnqueue(entry.byTable, entry.mutation)
          : this.storage.applyLocalMany(entry.byTable, entry.id),
      );
    } catch (error) {
      // What is left stays in the journal for the next start.
      traceFailure('engine:journalRecoveryFailed', error);
    }
  }

  private openBus(): void {
    if (!this.crossTab || typeof BroadcastChannel !== 'function') return;
    this.bus = new BroadcastChannel(`kest-engine:${this.workspaceId}`);
    this.bus.onmessage = () => {
      void this.resumeQuietly('bus');
    };
  }

  private announce(): void {
    try {
      this.bus?.postMessage({ changed: true });
    } catch (error) {
      // The other tabs resume on their own next occasion.
      traceFailure('engine:announceFailed', error);
    }
  }
}

/** The keys one side upserts that the other side deletes: rows it brings back. */
function restoredBy(side: EditSide, other: EditSide): string[] {
  const deleted = new Set(
    Object.values(other.byTable)
      .flat()
      .filter((operation) => operation.type === 'delete')
      .map((operation) => operation.key),
  );
  const keys = Object.values(side.byTable)
    .flat()
    .filter((operation) => operation.type === 'upsert' && deleted.has(operation.key))
    .map((operation) => operation.key);
  return [...new Set(keys)];
}
