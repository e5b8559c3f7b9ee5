import { describe, expect, it } from 'vitest';
import { WorkspaceError } from '../engine/workspace-error';
import { ENTRY_FALLBACK, entryErrorText } from './entry-error-text';

describe('entryErrorText', () => {
  it.each<[string, unknown, string]>([
    [
      'a WorkspaceError',
      new WorkspaceError('workspace_cache_missing'),
      'This workspace’s local copy has lost its records. It has been kept as it is; download the workspace again to repair it.',
    ],
    [
      'a WorkspaceError of a reason without a sentence',
      new WorkspaceError('brand_new'),
      'The workspace could not do this (brand_new). Your local data is kept.',
    ],
    ['another error', new Error('Sign out before using a different account.'), 'Sign out before using a different account.'],
    ['an error without a message', new Error(''), ENTRY_FALLBACK],
    ['a plain string', 'workspace_cache_missing', ENTRY_FALLBACK],
    ['nothing', undefined, ENTRY_FALLBACK],
  ])('of %s', (_case, error, text) => {
    expect(entryErrorText(error)).toBe(text);
  });
});
