// The server export: the file the service prepares for the signed-in account.
// Its format is the service's; what is checked is only that the body is
// whole, strict UTF-8 JSON, so a proxy's or captive portal's page answered
// with 200 never becomes the user's export. The bytes saved are the ones
// that came, unchanged.
//
// An export may be large and slow to prepare, so it has no deadline for the
// whole exchange: it is stopped once the service has sent nothing, neither
// the answer nor a piece of its body, for a minute.

import { getAccessToken } from '../account';
import { apiFetch } from '../sync';
import {
  EXPORT_NOT_PREPARED,
  EXPORT_SERVER_UNREACHABLE,
  EXPORT_SESSION_EXPIRED,
  EXPORT_TIMED_OUT,
  exportFileName,
  type ExportResult,
} from './export-result';

export const SERVER_EXPORT_PATH = '/api/export';
/** The export stops after this long without a byte from the service. */
export const EXPORT_STALL_TIMEOUT_MS = 60_000;

/** A timer that aborts once it has not been pushed back for `ms`. */
function stallGuard(ms: number): { signal: AbortSignal; progressed(): void; stop(): void } {
  const controller = new AbortController();
  let timer = setTimeout(() => controller.abort(), ms);
  return {
    signal: controller.signal,
    progressed() {
      clearTimeout(timer);
      timer = setTimeout(() => controller.abort(), ms);
    },
    stop: () => clearTimeout(timer),
  };
}

// The body piece by piece, each piece pushing the stall bound back.
async function readBody(response: Response, progressed: () => void): Promise<Uint8Array<ArrayBuffer>> {
  if (response.body === null) return new Uint8Array(await response.arrayBuffer());
  const reader = response.body.getReader();
  const pieces: Uint8Array[] = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    progressed();
    pieces.push(value);
    length += value.byteLength;
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.byteLength;
  }
  return bytes;
}

/** Whether the bytes are one JSON text in UTF-8 with no invalid sequence. */
function isStrictJson(bytes: Uint8Array): boolean {
  try {
    JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return true;
  } catch {
    return false;
  }
}

/** Never throws. No retry of its own: the user asked and waits, and may ask again. */
export async function fetchServerExport(): Promise<ExportResult> {
  let token: string | null;
  try {
    token = await getAccessToken();
  } catch {
    token = null;
  }
  if (token === null) return { ok: false, error: EXPORT_SESSION_EXPIRED };

  const stall = stallGuard(EXPORT_STALL_TIMEOUT_MS);
  try {
    const response = await apiFetch(SERVER_EXPORT_PATH, { headers: { Authorization: `Bearer ${token}` }, signal: stall.signal });
    stall.progressed();
    const arrived = new Date();
    if (response.status === 401 || response.status === 403 || response.status < 200 || response.status > 299) {
      void response.body?.cancel().catch(() => {});
      return { ok: false, error: response.status === 401 || response.status === 403 ? EXPORT_SESSION_EXPIRED : EXPORT_NOT_PREPARED };
    }
    // A body cut off mid-way fails here, as a connection that never answered would.
    const bytes = await readBody(response, stall.progressed);
    if (!isStrictJson(bytes)) return { ok: false, error: EXPORT_NOT_PREPARED };
    return { ok: true, blob: new Blob([bytes], { type: 'application/json' }), filename: exportFileName(arrived) };
  } catch {
    return { ok: false, error: stall.signal.aborted ? EXPORT_TIMED_OUT : EXPORT_SERVER_UNREACHABLE };
  } finally {
    stall.stop();
  }
}
