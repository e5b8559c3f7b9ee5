// What several benchmarks share: the action rows they sync and the median of
// their rounds.

/** An action row of the stub's vaults, numbered. */
export const actionRow = (n) => ({
  id: `action-${String(n).padStart(5, '0')}`,
  title: `Action ${n}`,
  done: n % 3 === 0,
  notes: `Notes of action ${n}`,
  sort_order: n,
});

/** The median of the rounds' times (the mean of the middle two for an even count). */
export const median = (times) => {
  const sorted = [...times].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
