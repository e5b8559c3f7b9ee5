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
