// An ordered list of registrations, each taken back by the function its
// registration answered. Entries are wrapped, so one function registered twice
// is two registrations, and the order of registering is the order of calling.

export interface Registry<T> {
  /** Adds the item last; answers its remover. */
  add(item: T): () => void;
  /** The items now registered, in registration order (a copy: callers may register while iterating). */
  items(): T[];
}

export function createRegistry<T>(): Registry<T> {
  const entries: { item: T }[] = [];
  return {
    add(item) {
      const entry = { item };
      entries.push(entry);
      return () => {
        const index = entries.indexOf(entry);
        if (index !== -1) entries.splice(index, 1);
      };
    },
    items: () => entries.map((entry) => entry.item),
  };
}
