// A credential write nobody waits for: the store's memory copy has it already,
// so a failure of the host's write only leaves the keyring behind this window.
// It is traced, never silent; the host's texts are fixed phrases, and the key
// names no secret.

import { traceFailure } from '../lib/boot-trace';

export function writeInBackground(write: Promise<void>, key: string): void {
  write.catch((error: unknown) => traceFailure('account:credentialWriteFailed', error, { key }));
}
