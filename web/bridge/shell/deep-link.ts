// Sign-in links through the halvane URL scheme.
// - "plugin:deep-link|get_current" with {}: answers the current links as a list
//   of URL strings, or null when there are none.
// - Later links arrive as the event "deep-link://new-url", whose payload is a
//   list of URL strings; listening sends nothing to the host.

import { invoke } from './commands';
import { listen, type UnlistenFn } from './events';

export const NEW_URL_EVENT = 'deep-link://new-url';

export async function getCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>('plugin:deep-link|get_current', {});
}

export async function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>(NEW_URL_EVENT, ({ payload }) => handler(payload));
}
