// Settings and telemetry as the rest of the interface reaches them. For now:
// the usage-analytics reset, start-up failures and error-reporting consent,
// and the sync-metrics reporter (all of them send nothing yet); the settings
// screen and the window icon that follows the workspace logo.

export { installAnalyticsCollector, resetLocalOnlyCollector, type AnalyticsCollector } from './usage-analytics';
export {
  isErrorReportingRunning,
  recordedStartupFailures,
  recordStartupFailure,
  reportRenderFailure,
  syncErrorReportingConsent,
  watchErrorReportingConsent,
  type StartupFailure,
} from './error-reporting';
export { AppIconFollower } from './app-icon-follower';
export { SettingsScreen } from './settings-screen';
export { SYNC_DIAGNOSTICS_PAGE_ID } from './sync-diagnostics/sync-diagnostics-page';
export type { SettingsPage, SettingsScreenProps } from './settings-screen';
export { refreshSyncMetrics, startSyncMetrics, syncMetricsReporter, type SyncMetricsReporter } from './sync-metrics';
export { readPrivacyConsent, type Consent, type PrivacyPreference } from './privacy-consent';
