import { WorkspaceError } from '../../engine/workspace-error';

// Unit-test helper: the reason a promise rejects with, or a failure when it
// resolves instead.
export async function rejectionOf(promise: Promise<unknown>): Promise<unknown> {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error('expected a rejection');
}

// The machine reason of a promise that must reject with a WorkspaceError.
export async function reasonOf(promise: Promise<unknown>): Promise<string> {
  const error = await rejectionOf(promise);
  if (!(error instanceof WorkspaceError)) throw new Error(`expected a WorkspaceError, got ${String(error)}`);
  return error.reason;
}
