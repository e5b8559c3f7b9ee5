// The sentence shown when the start-up decision or the opening of a
// workspace failed.

import { syncErrorText } from '../sync';

export const ENTRY_FALLBACK = 'The workspace could not be opened. Your local data is kept.';

export function entryErrorText(error: unknown): string {
  if (error instanceof Error && (error.name === 'WorkspaceError' || error.message !== '')) return syncErrorText(error);
  return ENTRY_FALLBACK;
}
