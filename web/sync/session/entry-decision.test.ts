import { describe, expect, it } from 'vitest';
import type { WorkspaceCatalog, WorkspaceCatalogEntry } from '../catalog/workspace-catalog';
import { needsEntryScreen, withEntryChoice } from './entry-decision';

const local: WorkspaceCatalogEntry = { name: 'Home', vault: { syncIntent: 'off' } };
const boundTo = (accountId: string): WorkspaceCatalogEntry => ({
  name: 'Plans',
  vault: { remote: { id: 'v1', incarnation: 'i1' }, memberAccountId: accountId, syncIntent: 'on' },
});

function catalog(active: string | null, workspaces: Record<string, WorkspaceCatalogEntry>, choices?: Record<string, string>): WorkspaceCatalog {
  return { version: 1, active, workspaces, ...(choices === undefined ? {} : { entryChoices: choices }) };
}

describe('needsEntryScreen', () => {
  it.each<[string, WorkspaceCatalog, string | null, boolean]>([
    ['no workspace at all', catalog(null, {}), null, true],
    ['no active workspace', catalog(null, { w1: local }), 'ada', true],
    ['an active id the catalog lost (deleted)', catalog('gone', { w1: local }), null, true],
    ['signed out, a local workspace', catalog('w1', { w1: local }), null, false],
    ['signed out, a bound one (another account’s)', catalog('w1', { w1: boundTo('ada') }), null, true],
    ['signed in, bound to another account, even when chosen', catalog('w1', { w1: boundTo('bo') }, { ada: 'w1' }), 'ada', true],
    ['signed in, its own bound one without a choice', catalog('w1', { w1: boundTo('ada') }), 'ada', true],
    ['signed in, its own bound one, chosen', catalog('w1', { w1: boundTo('ada') }, { ada: 'w1' }), 'ada', false],
    ['signed in, a local one chosen', catalog('w1', { w1: local }, { ada: 'w1' }), 'ada', false],
    ['signed in, the choice is another workspace', catalog('w1', { w1: local, w2: local }, { ada: 'w2' }), 'ada', true],
    ['signed in, only another account chose it', catalog('w1', { w1: local }, { bo: 'w1' }), 'ada', true],
    // The "false while" cases win over every reason for the entry screen.
    ['an attach pending (signed out, bound)', catalog('w1', { w1: { ...boundTo('ada'), attach: { barrier: 'w1' } } }), null, false],
    ['a deletion pending elsewhere, nothing active', catalog(null, { w2: { ...local, deletion: { requestedAt: 'now' } } }), null, false],
    ['the active one has neither a vault nor local navigation', catalog('w1', { w1: { name: 'Bare' } }), 'ada', false],
    ['the active one has local navigation only', catalog('w1', { w1: { localNavigation: { screen: 'inbox' } } }, { ada: 'w1' }), 'ada', false],
    [
      'its vault in transition',
      catalog('w1', { w1: { ...boundTo('bo'), vault: { ...boundTo('bo').vault, transition: {} } as WorkspaceCatalogEntry['vault'] } }),
      'ada',
      false,
    ],
  ])('%s → %s', (_case, given, accountId, expected) => {
    expect(needsEntryScreen(given, accountId)).toBe(expected);
  });
});

describe('withEntryChoice', () => {
  it('records the account’s choice beside the others, and nothing for nobody signed in', () => {
    const given = catalog('w1', { w1: local, w2: local }, { bo: 'w2' });
    expect(withEntryChoice(given, 'ada', 'w1').entryChoices).toEqual({ bo: 'w2', ada: 'w1' });
    expect(withEntryChoice(given, null, 'w1')).toBe(given);
  });
});
