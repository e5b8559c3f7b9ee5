// What the entry screen tells once of a damaged workspace list: the entries
// that could not be read (kept as they were and listed) and the workspaces
// brought back from set-aside copies. The user's "Got it" records what was
// told, so the same damage is not told again.

import type { WorkspaceCatalog } from './workspace-catalog';

export interface CatalogDamageNotice {
  text: string;
  /** The damaged entry ids and restored copy keys this notice tells of. */
  told: string[];
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The notice for what the user was not told yet, or null. */
export function catalogDamageNotice(catalog: WorkspaceCatalog): CatalogDamageNotice | null {
  const seen = new Set(catalog.damageAcknowledged ?? []);
  const damaged = Object.keys(catalog.damagedWorkspaces ?? {}).filter((id) => !seen.has(id));
  const copies = Object.entries(catalog.restoredCopies ?? {}).filter(([key, restored]) => restored > 0 && !seen.has(key));
  if (damaged.length === 0 && copies.length === 0) return null;
  const restored = copies.reduce((sum, [, n]) => sum + n, 0);
  const sentences = ['Part of the workspace list on this device was damaged.'];
  if (damaged.length > 0) {
    sentences.push(
      `${count(damaged.length, 'entry', 'entries')} could not be read; ${damaged.length === 1 ? 'it is' : 'they are'} kept as stored and shown below.`,
    );
  }
  if (restored > 0) sentences.push(`${count(restored, 'workspace was', 'workspaces were')} brought back from a damaged earlier copy of the list.`);
  sentences.push('Every other workspace is listed as before.');
  return { text: sentences.join(' '), told: [...damaged, ...copies.map(([key]) => key)] };
}

/** The catalog with the notice's damage recorded as told. */
export function withDamageAcknowledged(catalog: WorkspaceCatalog, told: readonly string[]): WorkspaceCatalog {
  return { ...catalog, damageAcknowledged: [...new Set([...(catalog.damageAcknowledged ?? []), ...told])] };
}
