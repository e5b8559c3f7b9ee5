// Addresses opened outside the app, in the desktop's default handler.
// "plugin:opener|open_url" with {url}: answers null once handed over; the
// host refuses an address outside the opener's scope with an error text.

import { invoke } from './commands';

export async function openUrl(url: string): Promise<void> {
  await invoke<null>('plugin:opener|open_url', { url });
}
