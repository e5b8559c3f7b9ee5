// The seam of the consent lookup. Reading an account's privacy preferences
// from the service is not built yet, so every preference answers "off": no
// error report and no sync metric leaves the device.

export type Consent = 'on' | 'off';
/** The account's privacy preferences that gate telemetry. */
export type PrivacyPreference = 'error_reporting' | 'sync_metrics';

export async function readPrivacyConsent(_preference: PrivacyPreference, _accountId: string | null): Promise<Consent> {
  return 'off';
}
