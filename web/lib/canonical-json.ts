// The text values are compared by: JSON with the members of every object in
// ascending UTF-16 code-unit order. This is deliberately not the wire
// encoding's canonical order (which puts integer-like names first): the two
// are different contracts, and a change to one must not move the other.

/**
 * The key-sorted JSON text of value, with JSON.stringify's treatment of
 * everything else (toJSON, undefined members dropped, non-finite numbers as
 * null); undefined when value itself has no JSON text.
 */
export function canonicalJson(value: unknown): string | undefined {
  return write(value, '', new Set());
}

function write(value: unknown, key: string, onPath: Set<object>): string | undefined {
  if (typeof value === 'object' && value !== null && typeof (value as { toJSON?: unknown }).toJSON === 'function') {
    value = (value as { toJSON(key: string): unknown }).toJSON(key);
  }
  switch (typeof value) {
    case 'string':
    case 'boolean':
    case 'number':
      return JSON.stringify(value);
    case 'bigint':
      throw new TypeError('Do not know how to serialize a BigInt');
    case 'object':
      break;
    default:
      return undefined;
  }
  if (value === null) return 'null';
  if (value instanceof Number || value instanceof String || value instanceof Boolean) return JSON.stringify(value);
  if (onPath.has(value)) throw new TypeError('Converting circular structure to JSON');
  onPath.add(value);
  let text: string;
  if (Array.isArray(value)) {
    text = `[${value.map((item, index) => write(item, String(index), onPath) ?? 'null').join(',')}]`;
  } else {
    const record = value as Record<string, unknown>;
    const members: string[] = [];
    for (const name of Object.keys(record).sort()) {
      const member = write(record[name], name, onPath);
      if (member !== undefined) members.push(`${JSON.stringify(name)}:${member}`);
    }
    text = `{${members.join(',')}}`;
  }
  onPath.delete(value);
  return text;
}
