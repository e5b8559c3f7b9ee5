import { describe, expect, it } from 'vitest';
import { createMemoryWorkspaceBackend, MemoryWorkspaceDatabase } from '../fakes/memory-workspace-database';
import { runWorkspaceBackendContract, WORKSPACE_BACKEND_CONTRACT } from './workspace-backend-contract';

// The in-memory database behind the real adapter, as every store test uses it.
// The lead's end-to-end run passes the same cases the native factory.
describe('workspace backend contract: in-memory database', () => {
  const database = new MemoryWorkspaceDatabase();
  const open = (id: string) => createMemoryWorkspaceBackend(id, database);

  for (const contractCase of WORKSPACE_BACKEND_CONTRACT) {
    it(contractCase.name, () => contractCase.run(open));
  }

  it('the page-script runner reports every case', async () => {
    const results = await runWorkspaceBackendContract(open);
    expect(results.map((result) => result.name)).toEqual(WORKSPACE_BACKEND_CONTRACT.map((contractCase) => contractCase.name));
    expect(results.filter((result) => !result.passed)).toEqual([]);
  });

  it('the page-script runner reports a failing case with its reason instead of throwing', async () => {
    const broken = (id: string) => {
      const backend = createMemoryWorkspaceBackend(id, database);
      backend.read = async () => ({ buckets: {}, counter: 99 });
      return backend;
    };
    const results = await runWorkspaceBackendContract(broken);
    const first = results[0]!;
    expect(first.passed).toBe(false);
    expect(first.error).toContain('read of meta: expected');
  });
});
