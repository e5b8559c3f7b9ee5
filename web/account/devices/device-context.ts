// Once a workspace is open with a usable token, this installation tells the
// service what it runs on and which version, on its own row of the device
// list (the row registration made). Best effort: a failure only leaves the
// row as it was until the next workspace opens.

import { detectPlatform } from '../../lib/detect-platform';
import { appVersion } from '../../onboarding';
import { bearerOptions, isThisDevice, listMyDevices, reportDeviceContext } from '../../sync';
import { credentialStore } from '../active-credential-store';
import { ensureInstallationHandle } from '../device-registration';
import { currentAccessToken } from '../stored-session';

/** Never rejects; sends nothing without a usable token or when this installation has no row. */
export async function reportThisDeviceContext(): Promise<void> {
  const token = currentAccessToken();
  if (token === null) return;
  try {
    const options = bearerOptions(token);
    const handle = ensureInstallationHandle(credentialStore());
    const row = (await listMyDevices(options)).find((device) => isThisDevice(device, handle));
    if (row === undefined) return;
    const { osFamily } = detectPlatform(window.navigator);
    await reportDeviceContext(row.id, { osFamily, browserFamily: null, appVersion }, options);
  } catch {
    // Reported again when a workspace next opens.
  }
}
