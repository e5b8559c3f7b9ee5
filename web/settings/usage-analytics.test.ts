import { describe, expect, it } from 'vitest';
import { readPrivacyConsent } from './privacy-consent';
import { refreshSyncMetrics, startSyncMetrics, syncMetricsReporter } from './sync-metrics';
import { installAnalyticsCollector, resetLocalOnlyCollector } from './usage-analytics';

describe('resetLocalOnlyCollector', () => {
  it('resolves at once without a collector, awaits an installed one, and never rejects', async () => {
    await expect(resetLocalOnlyCollector()).resolves.toBeUndefined();

    let finish: () => void = () => {};
    const uninstall = installAnalyticsCollector({
      resetLocalOnlyCollector: () =>
        new Promise<void>((resolve) => {
          finish = resolve;
        }),
    });
    let done = false;
    const reset = resetLocalOnlyCollector().then(() => {
      done = true;
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(done).toBe(false);
    finish();
    await reset;
    uninstall();

    const uninstallFailing = installAnalyticsCollector({ resetLocalOnlyCollector: () => Promise.reject(new Error('storage full')) });
    await expect(resetLocalOnlyCollector()).resolves.toBeUndefined();
    uninstallFailing();
  });
});

describe('the telemetry seams send nothing', () => {
  it('consent is off for every preference', async () => {
    await expect(readPrivacyConsent('error_reporting', 'account-1')).resolves.toBe('off');
    await expect(readPrivacyConsent('sync_metrics', null)).resolves.toBe('off');
  });

  it('the sync-metrics reporter is made again with the desktop dimensions, consent off', async () => {
    expect(syncMetricsReporter()).toBeNull();
    refreshSyncMetrics();
    startSyncMetrics();
    const first = syncMetricsReporter();
    startSyncMetrics();
    refreshSyncMetrics();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(syncMetricsReporter()).not.toBe(first);
    expect(syncMetricsReporter()).toEqual({ dimensions: { clientKind: 'desktop' }, consent: 'off' });
  });
});
