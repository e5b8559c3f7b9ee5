// What a write needs to know of the queue without reading all of it: the
// newest entry, the entries that patch some record keys, the entries that
// create some ids, and whether anybody depends on an entry. Built from one
// whole read of the outbox at a database counter and kept by the store that
// built it, it holds only while that counter is the current one: the store's
// own commits move it on (it knows exactly what they wrote), and any other
// commit, from another window, another process or a restore, leaves it
// behind, so the next write reads the outbox again and builds it afresh.

import { compareUtf8, storedForm } from '../../lib/stored-json';
import type { WorkspaceReadResult, WorkspaceWrite } from '../backend/workspace-backend';
import { introducedIds, isOutboxEntry, type OutboxEntry } from './outbox-entry';

interface Indexed {
  key: string;
  entry: OutboxEntry;
}

// Queue order: seq, then key order among equals (a whole read answers keys in
// byte order and the queue's readers sort it stably by seq).
const inQueueOrder = (a: Indexed, b: Indexed): number => a.entry.seq - b.entry.seq || compareUtf8(a.key, b.key);

function addTo(map: Map<string, Set<string>>, name: string, key: string): void {
  let keys = map.get(name);
  if (keys === undefined) map.set(name, (keys = new Set()));
  keys.add(key);
}

function removeFrom(map: Map<string, Set<string>>, name: string, key: string): void {
  const keys = map.get(name);
  if (keys === undefined) return;
  keys.delete(key);
  if (keys.size === 0) map.delete(name);
}

export class OutboxIndex {
  /** The database counter this index describes. */
  counter: number;
  /** Every stored key, valid entry or not (the meta record counts them all). */
  private readonly stored = new Set<string>();
  /** The valid entries by outbox key, as a read answers them. */
  private readonly entries = new Map<string, Indexed>();
  private readonly byRecordKey = new Map<string, Set<string>>();
  private readonly byIntroducedId = new Map<string, Set<string>>();
  /** Entry id to the keys of the entries that carry it (one, unless the store is damaged). */
  private readonly byId = new Map<string, Set<string>>();
  /** Entry id to how many entries list it among their dependencies. */
  private readonly dependents = new Map<string, number>();
  /** The newest entry; undefined when it must be looked for again. */
  private newest: Indexed | null | undefined = null;
  /** The valid entries in queue order, kept in order once asked for; null until then. */
  private ordered: Indexed[] | null = null;

  private constructor(counter: number) {
    this.counter = counter;
  }

  /** The index of a read that holds the whole outbox. */
  static of(read: WorkspaceReadResult): OutboxIndex {
    const index = new OutboxIndex(read.counter);
    for (const { key, value } of read.buckets.outbox ?? []) index.put(key, value);
    return index;
  }

  /**
   * Moves the index on by one commit that was made against its counter: the
   * commit's writes to the outbox, in order, and the counter it answered.
   */
  advance(writes: readonly WorkspaceWrite[], counter: number): void {
    for (const write of writes) {
      if (write.bucket !== 'outbox') continue;
      if (write.clear) this.clear();
      else if (write.delete) this.remove(write.key!);
      // An entry put back as this index holds it (a whole queue put after a
      // rewrite) is in its stored form already; anything else becomes so.
      else this.put(write.key!, this.entries.get(write.key!)?.entry === write.value ? write.value : storedForm(write.value));
    }
    this.counter = counter;
  }

  /** Every stored outbox key. */
  keys(): ReadonlySet<string> {
    return this.stored;
  }

  /** The valid entries in queue order (ascending seq). */
  all(): OutboxEntry[] {
    this.ordered ??= [...this.entries.values()].sort(inQueueOrder);
    return this.ordered.map(({ entry }) => entry);
  }

  /** The entry with the highest seq, of any status. */
  tail(): OutboxEntry | undefined {
    if (this.newest === undefined) {
      let newest: Indexed | null = null;
      for (const indexed of this.entries.values()) if (newest === null || inQueueOrder(indexed, newest) > 0) newest = indexed;
      this.newest = newest;
    }
    return this.newest?.entry;
  }

  /** The entries with a patch on one of the record keys, in queue order. */
  touching(recordKeys: Iterable<string>): OutboxEntry[] {
    return this.select(this.byRecordKey, recordKeys);
  }

  /** The entries that create a row of one of the ids, in queue order. */
  introducing(ids: Iterable<string>): OutboxEntry[] {
    return this.select(this.byIntroducedId, ids);
  }

  /** The first entry in queue order whose id is the given one. */
  withId(id: string): OutboxEntry | undefined {
    return this.select(this.byId, [id])[0];
  }

  /** Whether some valid entry has the id. */
  holdsId(id: string): boolean {
    return this.byId.has(id);
  }

  /**
   * The read with its outbox bucket made of the valid entries here, in key
   * order as a whole read answers them: for rules that look across the whole
   * queue, without reading it again; with `keep`, only the entries it keeps.
   * Entries are shared, not copied.
   */
  withQueue(read: WorkspaceReadResult, keep: (entry: OutboxEntry) => boolean = () => true): WorkspaceReadResult {
    const outbox = [...this.entries.values()]
      .filter(({ entry }) => keep(entry))
      .sort((a, b) => compareUtf8(a.key, b.key))
      .map(({ key, entry }) => ({ key, value: entry }));
    return { ...read, buckets: { ...read.buckets, outbox } };
  }

  /** Whether some entry lists the id among its dependencies. */
  hasDependents(id: string): boolean {
    return this.dependents.has(id);
  }

  private select(map: Map<string, Set<string>>, names: Iterable<string>): OutboxEntry[] {
    const keys = new Set<string>();
    for (const name of names) for (const key of map.get(name) ?? []) keys.add(key);
    return [...keys]
      .map((key) => this.entries.get(key)!)
      .sort(inQueueOrder)
      .map(({ entry }) => entry);
  }

  private put(key: string, value: unknown): void {
    this.remove(key);
    this.stored.add(key);
    if (!isOutboxEntry(value)) return;
    const indexed = { key, entry: value };
    this.entries.set(key, indexed);
    for (const patch of value.patches) addTo(this.byRecordKey, patch.key, key);
    for (const id of introducedIds(value)) addTo(this.byIntroducedId, id, key);
    addTo(this.byId, value.id, key);
    for (const id of new Set(value.dependencies)) this.dependents.set(id, (this.dependents.get(id) ?? 0) + 1);
    if (this.newest !== undefined && (this.newest === null || inQueueOrder(indexed, this.newest) > 0)) this.newest = indexed;
    if (this.ordered !== null) this.ordered.splice(insertionPoint(this.ordered, indexed), 0, indexed);
  }

  private remove(key: string): void {
    this.stored.delete(key);
    const indexed = this.entries.get(key);
    if (indexed === undefined) return;
    this.entries.delete(key);
    const { entry } = indexed;
    for (const patch of entry.patches) removeFrom(this.byRecordKey, patch.key, key);
    for (const id of introducedIds(entry)) removeFrom(this.byIntroducedId, id, key);
    removeFrom(this.byId, entry.id, key);
    for (const id of new Set(entry.dependencies)) {
      const count = (this.dependents.get(id) ?? 1) - 1;
      if (count > 0) this.dependents.set(id, count);
      else this.dependents.delete(id);
    }
    if (this.newest === indexed) this.newest = undefined;
    if (this.ordered !== null) this.ordered.splice(this.ordered.indexOf(indexed), 1);
  }

  private clear(): void {
    this.stored.clear();
    this.entries.clear();
    this.byRecordKey.clear();
    this.byIntroducedId.clear();
    this.byId.clear();
    this.dependents.clear();
    this.newest = null;
    this.ordered = null;
  }
}

// Where the entry goes among entries in queue order: after every one before it.
function insertionPoint(ordered: readonly Indexed[], indexed: Indexed): number {
  let low = 0;
  let high = ordered.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (inQueueOrder(ordered[middle]!, indexed) <= 0) low = middle + 1;
    else high = middle;
  }
  return low;
}
