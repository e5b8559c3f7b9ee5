// The observable in-memory tables of a workspace, one per workspace table.
// A row is a plain JSON object that is never changed in place: a change puts
// a new object under the row's key, so a view that holds a row holds a
// consistent value and MobX needs to watch only the map entries.
//
// The entries are a plain Map with MobX atoms beside it: one for the whole
// table (its size, its rows, iteration) and one per key, made only while
// something observes that key. A MobX observable map keeps an observable
// box for every entry; a hydration of 100,000 rows spent most of its time
// making them, for rows of which a screen observes a few dozen.

import { computed, createAtom, makeObservable, runInAction, type IAtom } from 'mobx';
import { keyWithinTable, type WorkspaceRow } from './record-key';
import type { RowsByTable } from './engine-storage';
import { joinIdentity, SYNCED_TABLES } from './workspace-tables';

type RowListener = (before: WorkspaceRow | undefined, after: WorkspaceRow | undefined) => void;

abstract class ObservableTable {
  readonly name: string;
  /** Row key within the table (the id, or the two ids joined by "/") to the row. */
  private entries = new Map<string, WorkspaceRow>();
  private readonly whole: IAtom;
  private readonly keyAtoms = new Map<string, IAtom>();
  private readonly listeners = new Set<RowListener>();

  constructor(name: string) {
    this.name = name;
    this.whole = createAtom(name);
    makeObservable(this, { rows: computed });
  }

  get size(): number {
    this.whole.reportObserved();
    return this.entries.size;
  }

  get rows(): WorkspaceRow[] {
    this.whole.reportObserved();
    return [...this.entries.values()];
  }

  /**
   * Calls `listener` with a row as it was and as it is at each change of one
   * row (undefined for none), as the change happens; answers the stop. A view
   * that cares about a few fields learns of a change without reading `rows`.
   */
  observeRows(listener: RowListener): () => void {
    const own = (before: WorkspaceRow | undefined, after: WorkspaceRow | undefined) => listener(before, after);
    this.listeners.add(own);
    return () => this.listeners.delete(own);
  }

  /** The key of a row within this table; throws "Invalid workspace record identity" without its identity. */
  keyOf(row: WorkspaceRow): string {
    return keyWithinTable(row, this.identity);
  }

  /** The two identity fields of a join table; none for a row table (its key is the id). */
  protected abstract get identity(): readonly [string, string] | undefined;

  // The three writers below are for applyTableOps and hydration, which run
  // them inside an action.
  put(key: string, row: WorkspaceRow): void {
    const before = this.entries.get(key);
    if (before === row) return;
    this.entries.set(key, row);
    this.changed(key, before, row);
    this.whole.reportChanged();
  }

  remove(key: string): void {
    const before = this.entries.get(key);
    if (!this.entries.delete(key)) return;
    this.changed(key, before, undefined);
    this.whole.reportChanged();
  }

  /** Exactly these rows, in their order; the table keeps the map itself. */
  replace(rows: Map<string, WorkspaceRow>): void {
    const previous = this.entries;
    this.entries = rows;
    // Each row is told to whoever watches one; unwatched, a hydration of
    // 100,000 rows need not walk them again.
    if (this.listeners.size > 0 || this.keyAtoms.size > 0) {
      for (const [key, before] of previous) {
        if (!rows.has(key)) this.changed(key, before, undefined);
      }
      for (const [key, row] of rows) {
        const before = previous.get(key);
        if (before !== row) this.changed(key, before, row);
      }
    }
    // Rows came or went, or the order alone may have changed.
    if (rows.size > 0 || previous.size > 0) this.whole.reportChanged();
  }

  /** The row under a key within the table. */
  atKey(key: string): WorkspaceRow | undefined {
    this.observeKey(key);
    return this.entries.get(key);
  }

  protected hasKey(key: string): boolean {
    this.observeKey(key);
    return this.entries.has(key);
  }

  private changed(key: string, before: WorkspaceRow | undefined, after: WorkspaceRow | undefined): void {
    this.keyAtoms.get(key)?.reportChanged();
    for (const listener of this.listeners) listener(before, after);
  }

  // A key's atom lives while something observes it; a read outside any
  // reaction leaves none behind.
  private observeKey(key: string): void {
    let atom = this.keyAtoms.get(key);
    if (atom === undefined) {
      const made = createAtom(`${this.name}.${key}`, undefined, () => {
        if (this.keyAtoms.get(key) === made) this.keyAtoms.delete(key);
      });
      atom = made;
      this.keyAtoms.set(key, made);
      if (!made.reportObserved()) this.keyAtoms.delete(key);
      return;
    }
    atom.reportObserved();
  }
}

export class RowTable extends ObservableTable {
  readonly kind = 'row';

  protected get identity(): undefined {
    return undefined;
  }

  get(id: string): WorkspaceRow | undefined {
    return this.atKey(id);
  }

  has(id: string): boolean {
    return this.hasKey(id);
  }
}

export class JoinTable extends ObservableTable {
  readonly kind = 'join';
  readonly fields: readonly [string, string];

  constructor(name: string, fields: readonly [string, string]) {
    super(name);
    this.fields = fields;
  }

  protected get identity(): readonly [string, string] {
    return this.fields;
  }

  get(first: string, second: string): WorkspaceRow | undefined {
    return this.atKey(`${first}/${second}`);
  }

  has(first: string, second: string): boolean {
    return this.hasKey(`${first}/${second}`);
  }
}

export type AnyTable = RowTable | JoinTable;

/** The root of a workspace's tables; views reach them through `table` and `join`. */
export class Tables {
  private readonly byName = new Map<string, AnyTable>();

  constructor() {
    for (const name of SYNCED_TABLES) {
      const fields = joinIdentity(name);
      this.byName.set(name, fields === undefined ? new RowTable(name) : new JoinTable(name, fields));
    }
  }

  get names(): string[] {
    return [...this.byName.keys()];
  }

  /** A row table by name; a join table or an unknown name is a programming error. */
  table(name: string): RowTable {
    const found = this.byName.get(name);
    if (found?.kind !== 'row') throw new Error(`Unknown workspace table: ${name}`);
    return found;
  }

  join(name: string): JoinTable {
    const found = this.byName.get(name);
    if (found?.kind !== 'join') throw new Error(`Unknown workspace join table: ${name}`);
    return found;
  }

  /** Either kind of table, or undefined for a name this build does not know. */
  lookup(name: string): AnyTable | undefined {
    return this.byName.get(name);
  }

  /**
   * Makes the tables hold exactly the given rows, in one action. A row
   * without its identity cannot be keyed and is left out with a warning.
   */
  replaceAll(rows: RowsByTable): void {
    for (const name of Object.keys(rows)) {
      if (!this.byName.has(name)) console.warn('[sync] skipping rows for a table this build does not know:', name);
    }
    runInAction(() => {
      for (const [name, table] of this.byName) {
        const keyed = new Map<string, WorkspaceRow>();
        for (const row of rows[name] ?? []) {
          let key: string;
          try {
            key = table.keyOf(row);
          } catch {
            console.warn('[sync] skipping a row without its identity in table', name);
            continue;
          }
          keyed.set(key, row);
        }
        table.replace(keyed);
      }
    });
  }
}
