// Benchmarks only: how a case's rounds become the one line it prints, the
// figure and its baseline of the same run side by side with their ratio.

/** The middle of the times; of an even count, the mean of the two middle ones. */
export const median = (times: number[]): number => {
  const sorted = [...times].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle]! : (sorted[middle - 1]! + sorted[middle]!) / 2;
};

/** Milliseconds of what is measured or of its baseline, under the name the line gives it. */
export interface NamedTime {
  name: string;
  ms: number;
}

export interface BenchFigure {
  label: string;
  figure: NamedTime;
  baseline: NamedTime;
  /** Said after the ratio in parentheses, such as how many rounds the medians are of. */
  note?: string;
}

export const figureLine = ({ label, figure, baseline, note }: BenchFigure): string =>
  `${label}: ${figure.name} ${figure.ms.toFixed(1)} ms, ${baseline.name} ${baseline.ms.toFixed(1)} ms, ratio ${(figure.ms / baseline.ms).toFixed(2)}` +
  (note === undefined ? '' : ` (${note})`);
