// Events from the host. The shell's document-start script defines the page's
// registry; listening happens entirely in the page, nothing is sent to the host.

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

interface ShellEventRegistry {
  listen(event: string, handler: (event: ShellEvent<unknown>) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __HALVANE_EVENTS__?: ShellEventRegistry;
  }
}

export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const registry = window.__HALVANE_EVENTS__;
  if (registry === undefined) throw new Error(`cannot listen for ${event}: the shell's event registry is missing`);
  const id = registry.listen(event, handler as (event: ShellEvent<unknown>) => void);
  return () => registry.unlisten(id);
}
