import { describe, expect, it } from 'vitest';
import { catalogDamageNotice, withDamageAcknowledged } from './catalog-damage';
import type { WorkspaceCatalog } from './workspace-catalog';

const catalog = (extra: Partial<WorkspaceCatalog>): WorkspaceCatalog => ({ version: 1, active: null, workspaces: {}, ...extra });

describe('catalogDamageNotice', () => {
  it.each<[string, Partial<WorkspaceCatalog>, string | null]>([
    ['nothing damaged', { restoredCopies: { k: 0 } }, null],
    [
      'one damaged entry',
      { damagedWorkspaces: { bad: 1 } },
      'Part of the workspace list on this device was damaged. 1 entry could not be read; it is kept as stored and shown below. Every other workspace is listed as before.',
    ],
    [
      'entries brought back from copies',
      { damagedWorkspaces: { a: 1, b: 2 }, restoredCopies: { k1: 2, k2: 1 } },
      'Part of the workspace list on this device was damaged. 2 entries could not be read; they are kept as stored and shown below. 3 workspaces were brought back from a damaged earlier copy of the list. Every other workspace is listed as before.',
    ],
  ])('%s', (_case, extra, text) => {
    expect(catalogDamageNotice(catalog(extra))?.text ?? null).toBe(text);
  });

  it('is told once: what the user acknowledged is not told again, new damage is', () => {
    const damaged = catalog({ damagedWorkspaces: { a: 1 }, restoredCopies: { k1: 2 } });
    const told = withDamageAcknowledged(damaged, catalogDamageNotice(damaged)!.told);
    expect(catalogDamageNotice(told)).toBeNull();
    expect(catalogDamageNotice({ ...told, damagedWorkspaces: { a: 1, b: 2 } })?.told).toEqual(['b']);
  });
});
