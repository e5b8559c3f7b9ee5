import { describe, expect, it } from 'vitest';
import { JOIN_TABLES, SYNCED_TABLES } from '../engine/workspace-tables';
import { fnv1aHex, schema_descriptor } from './schema-descriptor';

// FNV-1a again, in exact integers: no shortcut of the code under test can hide here.
function referenceFnv1a(text: string): string {
  let hash = 2166136261n;
  for (let i = 0; i < text.length; i++) hash = ((hash ^ BigInt(text.charCodeAt(i))) * 16777619n) % 2n ** 32n;
  return hash.toString(16).padStart(8, '0');
}

describe('fnv1aHex', () => {
  it.each([
    ['', '811c9dc5'],
    ['foobar', 'bf9cf968'],
    // Its hash begins with two zeros, which the padding keeps.
    ['k2225', '006da193'],
    // Code units, not bytes: "ü" and "€" are one unit each, the emoji two.
    ['Zürich €', 'd1082551'],
    ['😀', 'cb31c4b8'],
  ])('of %j is %s', (text, hash) => {
    expect(fnv1aHex(text)).toBe(hash);
    expect(referenceFnv1a(text)).toBe(hash);
  });

  it('keeps the low bits of long texts, where a product through a double would lose them', () => {
    const text = SYNCED_TABLES.join('|').repeat(20);
    expect(fnv1aHex(text)).toBe(referenceFnv1a(text));
    expect(fnv1aHex(text)).toMatch(/^[0-9a-f]{8}$/);
  });
});

describe('schema_descriptor', () => {
  it('lists every table in code-unit order and hashes that list', () => {
    const sorted = [...SYNCED_TABLES].sort();
    const descriptor = schema_descriptor();
    expect(Object.keys(descriptor)).toEqual(['syncSchemaVersion', 'tablesHash', 'appVersion', 'tables']);
    expect(descriptor.syncSchemaVersion).toBe(1);
    expect(descriptor.appVersion).toBeNull();
    expect(descriptor.tables).toEqual(sorted);
    expect(descriptor.tables).toContain('action_tags');
    expect(descriptor.tables).toHaveLength(SYNCED_TABLES.length);
    // The table list itself is not kept sorted ("kest_blocks" follows "reviews").
    expect(SYNCED_TABLES).not.toEqual(sorted);
    expect(descriptor.tablesHash).toBe(referenceFnv1a(JSON.stringify({ tables: sorted })));
    expect(Object.keys(JOIN_TABLES).every((table) => descriptor.tables.includes(table))).toBe(true);
  });

  it('carries the version it is given, and hands out a list the caller may change', () => {
    const first = schema_descriptor('1.2.3');
    expect(first.appVersion).toBe('1.2.3');
    first.tables.push('extra');
    expect(schema_descriptor().tables).not.toContain('extra');
  });
});
