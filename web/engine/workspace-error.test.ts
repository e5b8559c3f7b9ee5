import { describe, expect, it } from 'vitest';
import { WorkspaceError } from './workspace-error';

describe('WorkspaceError', () => {
  it('carries its reason as message and reason, and the detail when given', () => {
    const error = new WorkspaceError('dependency_not_applied', { operationId: 'op1' });
    expect(error).toBeInstanceOf(Error);
    expect(error.name).toBe('WorkspaceError');
    expect(error.message).toBe('dependency_not_applied');
    expect(error.reason).toBe('dependency_not_applied');
    expect(error.detail).toEqual({ operationId: 'op1' });
    expect(new WorkspaceError('stale_worker').detail).toBeUndefined();
  });
});
