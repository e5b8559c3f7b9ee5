// Settings and telemetry as the rest of the interface reaches them. For now:
// the usage-analytics reset, start-up failures, captured errors and
// error-reporting consent, and the sync-metrics reporter (all of them send
// nothing yet); the workspace logo and the window icon that follows it.

export { installAnalyticsCollector, resetLocalOnlyCollector, type AnalyticsCollector } from './usage-analytics';
export {
  isErrorReportingRunning,
  recordedClientErrors,
  recordedStartupFailures,
  reportClientError,
  recordStartupFailure,
  reportRenderFailure,
  syncErrorReportingConsent,
  watchErrorReportingConsent,
  type ClientError,
  type StartupFailure,
} from './error-reporting';
export { DEFAULT_LOGO, isLogoId, LOGO_IDS, logoImage, type LogoId } from './logos';
export { logoEdit, useWorkspaceLogo, workspaceLogoOf } from './workspace-logo';
export { AppIconFollower } from './app-icon-follower';
export { SettingsScreen, type SettingsScreenProps } from './settings-screen';
export { refreshSyncMetrics, startSyncMetrics, syncMetricsReporter, type SyncMetricsReporter } from './sync-metrics';
export { readPrivacyConsent, type Consent, type PrivacyPreference } from './privacy-consent';
