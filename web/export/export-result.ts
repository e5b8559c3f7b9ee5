// What the export builders answer instead of throwing, with the sentences
// the user sees, and the name of an export file.

import { formatLocalDate } from '../lib/local-date';

export type ExportResult = { ok: true; blob: Blob; filename: string } | { ok: false; error: string };

export const EXPORT_NOT_PREPARED = 'The export could not be prepared. Try again in a moment.';
export const EXPORT_SESSION_EXPIRED = 'Your session has expired. Sign in again, then come back here.';
export const EXPORT_SERVER_UNREACHABLE = 'Could not reach the server. Check your connection and try again.';
export const EXPORT_TIMED_OUT = 'The service sent nothing for a minute, so the export was stopped. Nothing was saved; press Export to try again.';

/** "halvane-export-<local date>.json": the date the user sees on their clock, not UTC's. */
export const exportFileName = (moment: Date): string => `halvane-export-${formatLocalDate(moment)}.json`;
