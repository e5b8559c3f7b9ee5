// Credential writes and their failures. The store's memory copy has a write
// at once, so a failure of the host's write only leaves the keyring behind
// this window. It is traced, never silent; the host's texts are fixed
// phrases, and the key names no secret.

import { traceFailure } from '../lib/boot-trace';

function traceWriteFailure(error: unknown, key: string): void {
  traceFailure('account:credentialWriteFailed', error, { key });
}

/** A write nobody waits for. */
export function writeInBackground(write: Promise<void>, key: string): void {
  write.catch((error: unknown) => traceWriteFailure(error, key));
}

/** A write the caller awaits: traced as well, and its failure passed on. */
export async function tracedWrite(write: Promise<void>, key: string): Promise<void> {
  try {
    await write;
  } catch (error) {
    traceWriteFailure(error, key);
    throw error;
  }
}

/**
 * An awaited write the user hears about when it fails: the error carries the
 * sentence for the user and the host's text as its cause.
 */
export async function writeOrFail(write: Promise<void>, key: string, sentence: string): Promise<void> {
  try {
    await tracedWrite(write, key);
  } catch (cause) {
    throw new Error(sentence, { cause });
  }
}
