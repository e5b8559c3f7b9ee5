// Every export file is saved the one way: whole, as a verified recovery copy
// through the host, which then becomes the recent copy the notice shows.

import { desktopBridge } from '../bridge/desktop-bridge';
import { publishRecentCopy } from './recent-copy';

/** What a caller shows when the save rejects. */
export const EXPORT_SAVE_FAILED = 'The file could not be saved. Check the folder you chose and try again.';

/**
 * Rejects with the host's own error text (a plain string) when the copy
 * could not be saved; the recent copy is then left as it was.
 */
export async function saveExportBlob(file: Blob, filename: string): Promise<void> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const bridge = await desktopBridge();
  const path = await bridge.export.saveRecoveryCopy(filename, bytes);
  publishRecentCopy({ path, filename, bytes });
}
