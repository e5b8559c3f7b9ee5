import { beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceError } from '../../engine/workspace-error';
import {
  entryDraftFor,
  isPublicationRefusal,
  newId,
  readWorkspaceCatalog,
  updateWorkspaceCatalog,
  withEntryDraft,
  type PublicationOwner,
} from '../../sync';
import { publicationFailureText, publishNewVault } from './new-vault-publication';

vi.mock('../../account', async (original) => ({ ...(await original<typeof import('../../account')>()), signedInAccountId: () => 'ada' }));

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
      /^This workspace is not published yet: the service sent a workspace that did not pass its checks\. It was kept on this device with everything in it\. A fresh copy is asked for once; if it fails the check too, open the workspace, then choose Settings, Sync diagnostics, Keep this workspace local\.$/,
    ],
    [
      'a network failure',
      new WorkspaceError('offline'),
      /^This workspace is not published yet: this device could not reach the service\. It was kept on this device, and the publication goes on by itself when the service answers\.$/,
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

describe('publishNewVault', () => {
  beforeEach(() => localStorage.clear());

  const owner = (publish: PublicationOwner['publish']): PublicationOwner => ({
    publish: vi.fn(publish),
    attach: () => () => {},
    status: () => null,
    subscribe: () => () => {},
  });

  it.each([
    ['published', async () => ({ id: 'v1', incarnation: 'i1', accountId: 'ada' }), null],
    ['cut short', async () => Promise.reject(new WorkspaceError('connection_closed')), /goes on by itself/],
  ])('hands the workspace to the page owner, and once %s never offers its draft again as a new workspace', async (_case, publish, failure) => {
    const workspaceId = newId();
    await updateWorkspaceCatalog((catalog) =>
      withEntryDraft(catalog, 'ada', 'sync', workspaceId, 'Team', { now: '2026-03-01T10:00:00.000Z', operationId: newId() }),
    );
    expect(entryDraftFor(readWorkspaceCatalog(), 'ada')?.databaseId).toBe(workspaceId);
    const handed = owner(publish);
    const run = publishNewVault(workspaceId, 'ada', handed);
    if (failure === null) await run;
    else await expect(run).rejects.toThrow(failure);
    expect(handed.publish).toHaveBeenCalledWith(workspaceId);
    expect(entryDraftFor(readWorkspaceCatalog(), 'ada')).toBeNull();
    // The workspace itself stays, for the owner to go on with.
    expect(readWorkspaceCatalog().workspaces[workspaceId]?.vault?.memberAccountId).toBe('ada');
  });
});
