// The server export: the file the service prepares for the signed-in account.
// Its format is the service's; what is checked is only that the body is
// whole, strict UTF-8 JSON, so a proxy's or captive portal's page answered
// with 200 never becomes the user's export. The bytes saved are the ones
// that came, unchanged.

import { getAccessToken } from '../account';
import { apiFetch } from '../sync';
import { EXPORT_NOT_PREPARED, EXPORT_SERVER_UNREACHABLE, EXPORT_SESSION_EXPIRED, exportFileName, type ExportResult } from './export-result';

export const SERVER_EXPORT_PATH = '/api/export';

/** Whether the bytes are one JSON text in UTF-8 with no invalid sequence. */
function isStrictJson(bytes: Uint8Array): boolean {
  try {
    JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return true;
  } catch {
    return false;
  }
}

/** Never throws. No time-out and no retry of its own: the user asked and waits, and may ask again. */
export async function fetchServerExport(): Promise<ExportResult> {
  let token: string | null;
  try {
    token = await getAccessToken();
  } catch {
    token = null;
  }
  if (token === null) return { ok: false, error: EXPORT_SESSION_EXPIRED };

  try {
    const response = await apiFetch(SERVER_EXPORT_PATH, { headers: { Authorization: `Bearer ${token}` } });
    const arrived = new Date();
    if (response.status === 401 || response.status === 403) return { ok: false, error: EXPORT_SESSION_EXPIRED };
    if (response.status < 200 || response.status > 299) return { ok: false, error: EXPORT_NOT_PREPARED };
    // A body cut off mid-way fails here, as a connection that never answered would.
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (!isStrictJson(bytes)) return { ok: false, error: EXPORT_NOT_PREPARED };
    return { ok: true, blob: new Blob([bytes], { type: 'application/json' }), filename: exportFileName(arrived) };
  } catch {
    return { ok: false, error: EXPORT_SERVER_UNREACHABLE };
  }
}
