import { describe, expect, it } from 'vitest';
import { WorkspaceError } from '../../engine/workspace-error';
import { isPublicationRefusal } from '../../sync';
import { publicationFailureText } from './new-vault-publication';

// The refusal marker as connectWorkspace sets it.
const refused = (code: string) => {
  const error = new WorkspaceError(code, 'publication_refused');
  expect(isPublicationRefusal(error)).toBe(true);
  return error;
};

describe('publicationFailureText', () => {
  it.each([
    [
      'a refusal of the request, with its code',
      refused('vault_already_exists'),
      /^Your account did not accept this workspace: it holds this workspace already\. It was kept/,
    ],
    // The same code from the download after the vault was made is no refusal: the publication goes on.
    [
      'a snapshot the download refused',
      new WorkspaceError('invalid_snapshot'),
      /^This workspace is not published yet: the service sent a workspace that did not pass its checks\. It was kept/,
    ],
    [
      'a network failure',
      new WorkspaceError('offline'),
      /^This workspace is not published yet: this device could not reach the service\. It was kept on this device; open it/,
    ],
    ['an account reason', new WorkspaceError('unauthenticated'), /^Sign in to this workspace’s account to continue\./],
    [
      'any other reason',
      new WorkspaceError('invalid_request'),
      /^This workspace could not be published \(invalid_request\)\. It was kept on this device\.$/,
    ],
    ['a plain error', new Error('The disk is full.'), /^The disk is full\.$/],
  ])('%s', (_case, error, text) => {
    expect(publicationFailureText(error)).toMatch(text);
  });
});
