// One setup for the files that talk to the service: the stub runs for the
// whole file and is reset before each test, and the run's shared keyring record
// is put back as it was when the file ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readRecord, restoreRecord } from './keyring-record.mjs';
import { startService } from '../service/server.mjs';

/**
 * Registers the file's hooks and answers the stub. The stub starts in the
 * file's `before` hook, so the answer stands in for it until then and passes
 * every use on to it. `emptyRecord`: each test starts with no keyring record.
 */
export function useServiceStub({ emptyRecord }) {
  let original;
  let service;
  test.before(async () => {
    assert.ok(process.env.HALVANE_TEST_KEYRING_PASSWORD, 'run through scripts/with-test-keyring (tests/e2e/run does)');
    original = readRecord();
    service = await startService();
  });
  test.after(async () => {
    restoreRecord(original);
    await service?.close();
  });
  test.beforeEach(() => {
    service.reset();
    if (emptyRecord) restoreRecord(null);
  });
  return new Proxy(
    {},
    {
      get(_, name) {
        assert.ok(service, 'the service stub is used before the file has started it');
        const value = service[name];
        return typeof value === 'function' ? value.bind(service) : value;
      },
    },
  );
}
