// Account events: what changed for the signed-in account, by area. Listeners
// subscribe here; the channel that hears the service is started on the first
// subscription and stopped after the last one goes. That channel (the realtime
// socket's account topic) is not built yet: `account-events-channel.ts` is its
// seam, and it calls `deliverAccountEvent` with each area it hears.

import { traceFailure } from '../lib/boot-trace';
import type { AccountEventArea } from './account-event-area';
import { startAccountEventsChannel, stopAccountEventsChannel } from './account-events-channel';

export type { AccountEventArea } from './account-event-area';
export type AccountEventListener = (area: AccountEventArea) => void;

const listeners = new Set<{ listener: AccountEventListener }>();

/** Subscribes; answers the function that unsubscribes (a second call does nothing). */
export function onAccountEvent(listener: AccountEventListener): () => void {
  // One entry per subscription, so the same function subscribed twice is two subscriptions.
  const entry = { listener };
  listeners.add(entry);
  if (listeners.size === 1) startAccountEventsChannel(deliverAccountEvent);
  return () => {
    if (!listeners.delete(entry)) return;
    if (listeners.size === 0) stopAccountEventsChannel();
  };
}

/** Hands one area to every listener; one listener's failure does not keep it from the others. */
export function deliverAccountEvent(area: AccountEventArea): void {
  for (const { listener } of [...listeners]) {
    try {
      listener(area);
    } catch (error) {
      // Listeners re-read state on their own schedule; a failing one only misses this hint.
      traceFailure('sync:accountEventListenerFailed', error, { area });
    }
  }
}
