// The self-updater.
// - "plugin:updater|check" with {}: answers null when there is no update, or
//   {rid: number, version: string, ...}; rid names the update the updater holds.
// - "plugin:updater|download_and_install" with {rid}: answers null once the
//   update is installed. While it runs the host emits the event
//   "updater://download-progress" with the payload {rid, event: "Started", data: {contentLength?: number}},
//   {rid, event: "Progress", data: {chunkLength: number}} or {rid, event: "Finished"}.
//   Every event should be emitted before the command answers: the page stops
//   listening when the answer arrives.
// - "plugin:resources|close" with {rid}: releases the held update; answers null.

import { invoke } from './commands';
import { listen } from './events';

export const DOWNLOAD_PROGRESS_EVENT = 'updater://download-progress';

export type DownloadEvent =
  { event: 'Started'; data: { contentLength?: number } } | { event: 'Progress'; data: { chunkLength: number } } | { event: 'Finished' };

type DownloadProgress = DownloadEvent & { rid: number };

interface UpdateMetadata {
  rid: number;
  version: string;
}

export class Update {
  readonly rid: number;
  readonly version: string;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.version = metadata.version;
  }

  async downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
    const rid = this.rid;
    const unlisten = await listen<DownloadProgress>(DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
      if (payload.rid !== rid) return;
      const { rid: _rid, ...event } = payload;
      onEvent(event);
    });
    try {
      await invoke<null>('plugin:updater|download_and_install', { rid });
    } finally {
      unlisten();
    }
  }

  async close(): Promise<void> {
    await invoke<null>('plugin:resources|close', { rid: this.rid });
  }
}

export async function check(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>('plugin:updater|check', {});
  return metadata === null ? null : new Update(metadata);
}
