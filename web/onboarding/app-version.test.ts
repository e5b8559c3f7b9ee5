import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { appVersion } from './index';

describe('appVersion', () => {
  it('is the project version of CMakeLists.txt, which the host reports too', () => {
    const cmake = readFileSync(join(import.meta.dirname, '../../CMakeLists.txt'), 'utf8');
    const [, version] = /^project\(halvane_desktop VERSION (\S+)/m.exec(cmake) ?? [];
    expect(version).toMatch(/^\d+\.\d+\.\d+$/);
    expect(appVersion).toBe(version);
  });
});
