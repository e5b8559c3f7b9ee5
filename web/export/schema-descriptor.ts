// The description of the workspace's shape that export documents (and the
// sync layer's snapshots) carry, so a reader can tell which tables a file was
// written against without trusting its rows.

import { SYNCED_TABLES } from '../engine/workspace-tables';
import { compareCodeUnits } from '../lib/code-unit-order';

const FNV_OFFSET_BASIS = 2166136261;
const FNV_PRIME = 16777619;

/**
 * The 32-bit FNV-1a hash of the text's UTF-16 code units, as 8 lower-case hex
 * digits. `Math.imul` keeps the product's low 32 bits exactly; a plain `*`
 * goes through a double and loses them once the product passes 2^53.
 */
export function fnv1aHex(text: string): string {
  let hash = FNV_OFFSET_BASIS;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, FNV_PRIME);
  }
  return (hash >>> 0).toString(16).padStart(8, '0');
}

/** Every workspace table in code-unit order: the tables of the descriptor and the keys of an export's `data`. */
export const EXPORT_TABLES: readonly string[] = Object.freeze([...SYNCED_TABLES].sort(compareCodeUnits));

export interface SchemaDescriptor {
  syncSchemaVersion: 1;
  tablesHash: string;
  appVersion: string | null;
  tables: string[];
}

const TABLES_HASH = fnv1aHex(JSON.stringify({ tables: EXPORT_TABLES }));

/** Keys in this order: readers may compare the JSON text. */
export function schema_descriptor(appVersion: string | null = null): SchemaDescriptor {
  return { syncSchemaVersion: 1, tablesHash: TABLES_HASH, appVersion, tables: [...EXPORT_TABLES] };
}
