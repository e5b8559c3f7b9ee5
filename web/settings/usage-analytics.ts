// Usage analytics as sign-in and sign-out see it: the reset of the local-only
// collector identity after every sign-in take-over and every sign-out. No
// collector is installed in this build, so the reset resolves at once.

import { traceFailure } from '../lib/boot-trace';

export interface AnalyticsCollector {
  /** Forgets the local-only collector identity and makes a new one. */
  resetLocalOnlyCollector(): Promise<void>;
}

let installed: AnalyticsCollector | null = null;

/** Installs the collector; answers the function that removes it again. */
export function installAnalyticsCollector(collector: AnalyticsCollector): () => void {
  installed = collector;
  return () => {
    if (installed === collector) installed = null;
  };
}

/**
 * Awaits the installed collector's reset. Never rejects: analytics is
 * background work, and a sign-in or sign-out must not fail because of it.
 */
export async function resetLocalOnlyCollector(): Promise<void> {
  try {
    await installed?.resetLocalOnlyCollector();
  } catch (error) {
    // The collector retries on its own schedule.
    traceFailure('settings:analyticsResetFailed', error);
  }
}
