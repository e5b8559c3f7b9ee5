// The sync-metrics reporter as start-up sees it. It sends nothing in this
// build: it holds the desktop's dimensions and the consent the lookup seam
// gives ("off"), and has nothing to report yet.

import { traceFailure } from '../lib/boot-trace';
import { type Consent, readPrivacyConsent } from './privacy-consent';

export interface SyncMetricsReporter {
  readonly dimensions: { readonly clientKind: 'desktop' };
  consent: Consent;
}

let reporter: SyncMetricsReporter | null = null;

/** Creates the reporter (again), with the desktop dimensions. */
export function startSyncMetrics(): void {
  reporter = { dimensions: { clientKind: 'desktop' }, consent: 'off' };
  refreshSyncMetrics();
}

/** Asks the reporter to re-read its consent; a failed lookup keeps what it had. */
export function refreshSyncMetrics(): void {
  const current = reporter;
  if (current === null) return;
  void readPrivacyConsent('sync_metrics', null).then(
    (consent) => {
      if (reporter === current) current.consent = consent;
    },
    (error: unknown) => traceFailure('settings:consentLookupFailed', error, { preference: 'sync_metrics' }),
  );
}

export function syncMetricsReporter(): SyncMetricsReporter | null {
  return reporter;
}
