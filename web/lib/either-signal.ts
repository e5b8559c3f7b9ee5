// A signal aborted with the first of two, with its reason; the page's engine
// may lack AbortSignal.any. `release` takes the listeners off again: a
// signal that lives across many uses (a runner's stopper) would otherwise
// gather one listener per use.
export function eitherSignal(first: AbortSignal, second: AbortSignal): { signal: AbortSignal; release: () => void } {
  const controller = new AbortController();
  const listeners: [AbortSignal, () => void][] = [];
  for (const signal of [first, second]) {
    if (signal.aborted) controller.abort(signal.reason);
    else {
      const listener = () => controller.abort(signal.reason);
      signal.addEventListener('abort', listener, { once: true });
      listeners.push([signal, listener]);
    }
  }
  const release = () => {
    for (const [signal, listener] of listeners) signal.removeEventListener('abort', listener);
  };
  return { signal: controller.signal, release };
}
