// The newest release the service offers a kind of client on a platform.
// Only a hint on the device list: any failure answers nothing, and so does
// a service that does not answer within the short deadline.

import { apiFetchWithTimeout } from '../../sync';

export interface AvailableRelease {
  available: boolean;
  version: string | null;
}

export const RELEASES_PATH = '/api/releases/available';

export async function fetchAvailableRelease(clientKind: string, osFamily: string, channel?: string): Promise<AvailableRelease | null> {
  const query = new URLSearchParams({ client_kind: clientKind, os_family: osFamily });
  if (channel !== undefined) query.set('channel', channel);
  try {
    const response = await apiFetchWithTimeout()(`${RELEASES_PATH}?${query.toString()}`, { headers: { accept: 'application/json' } });
    if (!response.ok) {
      void response.body?.cancel().catch(() => {});
      return null;
    }
    const reply: unknown = await response.json();
    if (typeof reply !== 'object' || reply === null) return null;
    const { available, version } = reply as Record<string, unknown>;
    return { available: available === true, version: typeof version === 'string' ? version : null };
  } catch {
    return null;
  }
}
