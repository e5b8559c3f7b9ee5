// The observable in-memory tables of a workspace, one per workspace table.
// A row is a plain JSON object that is never changed in place: a change puts
// a new object under the row's key, so a view that holds a row holds a
// consistent value and MobX needs to watch only the map entries.

import { computed, makeObservable, observable, observe, runInAction, type ObservableMap } from 'mobx';
import { recordKey, type WorkspaceRow } from './record-key';
import type { RowsByTable } from './engine-storage';
import { joinIdentity, SYNCED_TABLES } from './workspace-tables';

abstract class ObservableTable {
  readonly name: string;
  /** Row key within the table (the id, or the two ids joined by "/") to the row. */
  protected readonly byKey: ObservableMap<string, WorkspaceRow>;

  constructor(name: string) {
    this.name = name;
    this.byKey = observable.map<string, WorkspaceRow>(undefined, { deep: false, name });
    makeObservable(this, { rows: computed });
  }

  get size(): number {
    return this.byKey.size;
  }

  get rows(): WorkspaceRow[] {
    return [...this.byKey.values()];
  }

  /**
   * Calls `listener` with a row as it was and as it is at each change of one
   * row (undefined for none), as the change happens; answers the stop. A view
   * that cares about a few fields learns of a change without reading `rows`.
   */
  observeRows(listener: (before: WorkspaceRow | undefined, after: WorkspaceRow | undefined) => void): () => void {
    return observe(this.byKey, (change) =>
      listener(change.type === 'add' ? undefined : change.oldValue, change.type === 'delete' ? undefined : change.newValue),
    );
  }

  /** The key of a row within this table; throws "Invalid workspace record identity" without its identity. */
  keyOf(row: WorkspaceRow): string {
    return recordKey(this.name, row).slice(this.name.length + 1);
  }

  // The three writers below are for applyTableOps and hydration, which run
  // them inside an action.
  put(key: string, row: WorkspaceRow): void {
    this.byKey.set(key, row);
  }

  remove(key: string): void {
    this.byKey.delete(key);
  }

  replace(rows: Map<string, WorkspaceRow>): void {
    this.byKey.replace(rows);
  }

  /** The row under a key within the table. */
  atKey(key: string): WorkspaceRow | undefined {
    return this.byKey.get(key);
  }
}

export class RowTable extends ObservableTable {
  readonly kind = 'row';

  get(id: string): WorkspaceRow | undefined {
    return this.byKey.get(id);
  }

  has(id: string): boolean {
    return this.byKey.has(id);
  }
}

export class JoinTable extends ObservableTable {
  readonly kind = 'join';
  readonly fields: readonly [string, string];

  constructor(name: string, fields: readonly [string, string]) {
    super(name);
    this.fields = fields;
  }

  get(first: string, second: string): WorkspaceRow | undefined {
    return this.byKey.get(`${first}/${second}`);
  }

  has(first: string, second: string): boolean {
    return this.byKey.has(`${first}/${second}`);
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
