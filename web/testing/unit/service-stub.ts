// Unit tests against the service stub of tests/service, on a free port. The
// interface's service origin is a build constant, so a test file starts the
// stub inside `vi.hoisted` (importing this module there), mocks
// web/build-settings with an object whose SERVICE_ORIGIN is the stub's
// origin, and closes the stub after all its tests (web/sync/rpc-client.test.ts
// does all three).

import { startService, type StubService } from '../../../tests/service/server.mjs';

export type { StubService } from '../../../tests/service/server.mjs';

export function startServiceStub(): Promise<StubService> {
  return startService({ port: 0 });
}
