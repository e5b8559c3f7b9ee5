// Work that must finish when a session ends (sign-out, or another window
// signing out): each hook is an async function, run all at once.

import { createRegistry } from '../lib/registry';

export type SessionEndHook = () => Promise<void> | void;

const hooks = createRegistry<SessionEndHook>();
let running: Promise<void> | null = null;

/** Registers a hook; answers the remover. */
export function onSessionEnd(hook: SessionEndHook): () => void {
  return hooks.add(hook);
}

/**
 * Runs every hook at once and settles when all have: rejects with the first
 * failure by registration. While a run is in progress, callers share it.
 */
export function runSessionEndHooks(): Promise<void> {
  if (running !== null) return running;
  const runs = hooks.items().map((hook) => {
    try {
      return Promise.resolve(hook());
    } catch (error) {
      return Promise.reject(error);
    }
  });
  const run = Promise.allSettled(runs)
    .then((results) => {
      const failure = results.find((result) => result.status === 'rejected');
      if (failure !== undefined) throw failure.reason;
    })
    .finally(() => {
      if (running === run) running = null;
    });
  running = run;
  return run;
}
