import { describe, expect, it } from 'vitest';
import { WorkspaceError } from '../../engine/workspace-error';
import { isUnusableCopy, syncErrorText } from './sync-error-text';

const DAMAGED =
  'This workspace’s database on this device is damaged and cannot be read. Its file has been kept as it is; you can remove the workspace from this device.';
const UNOPENABLE =
  'This workspace’s database on this device could not be opened or written. Its file has been kept as it is and nothing was changed; check the disk, or remove the workspace from this device.';

describe('syncErrorText for damaged storage', () => {
  it.each<[string, unknown, { local?: boolean }, string, boolean]>([
    ['a malformed database', new Error('database disk image is malformed'), {}, DAMAGED, true],
    ['a file that is no database', new Error('file is not a database'), {}, DAMAGED, true],
    ['the host’s plain text', 'database disk image is malformed', {}, DAMAGED, true],
    [
      'a file that cannot be opened, path and all',
      new Error('unable to open database file: /home/ada/.local/share/x/sqlite/w1.db'),
      {},
      UNOPENABLE,
      true,
    ],
    [
      'lost records of a local copy: nothing to download',
      new WorkspaceError('workspace_cache_missing'),
      { local: true },
      'This workspace’s data on this device has lost its records and cannot be opened. Its file has been kept as it is; you can remove it from this device.',
      true,
    ],
    [
      'lost records of a synced copy',
      new WorkspaceError('workspace_cache_missing'),
      {},
      'This workspace’s local copy has lost its records. It has been kept as it is; download the workspace again to repair it.',
      true,
    ],
    ['any other failure keeps its sentence', new Error('Something else.'), {}, 'Something else.', false],
  ])('%s', (_case, error, options, text, unusable) => {
    expect(syncErrorText(error, options)).toBe(text);
    expect(syncErrorText(error, options)).not.toMatch(/\/home\//);
    expect(isUnusableCopy(error)).toBe(unusable);
  });
});
