/**
 * True when dotted version `a` is newer than `b`. Both must have exactly three
 * parts, each starting with a digit (its leading digits are the number, so
 * "17-beta" reads as 17); anything else compares as not newer.
 */
export function isNewerVersion(a: string, b: string): boolean {
  const left = versionParts(a);
  const right = versionParts(b);
  if (!left || !right) return false;
  for (const [i, part] of left.entries()) {
    const other = right[i] ?? 0;
    if (part !== other) return part > other;
  }
  return false;
}

function versionParts(version: string): number[] | null {
  const parts = version.split('.');
  if (parts.length !== 3) return null;
  const numbers: number[] = [];
  for (const part of parts) {
    const digits = /^\d+/.exec(part);
    if (!digits) return null;
    numbers.push(Number.parseInt(digits[0], 10));
  }
  return numbers;
}
