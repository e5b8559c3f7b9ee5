// Every lazily loaded part of the interface is loaded through loadPart. A
// part that fails to load (a chunk missing after an update replaced the
// files, a read that failed) is retried by reloading the page, at most once
// per CHUNK_RELOAD_WINDOW_MS, so a part that keeps failing reaches its caller
// instead of reloading for ever.
//
// The reload waits for the guard's action: only when the page may reload now
// (no dialog with a draft, no edit still on its way to storage) does it
// reload, and the failed load is then left pending, since the page is going.
// When the reload is held, the failure reaches the caller at once, so the
// part shows its error rather than staying blank.

/** Session storage: the time of the guard's last reload, milliseconds since the epoch, as decimal text. */
export const CHUNK_RELOAD_KEY = 'kest.chunk-reload-at';
/** A second failure within this long of the last reload is the caller's. */
export const CHUNK_RELOAD_WINDOW_MS = 10_000;

/** Reloads the page when that is safe now; answers whether it does. */
export type ChunkReloadAction = () => Promise<boolean>;

let reloadAction: ChunkReloadAction | null = null;

/** Installs the guard with the action that reloads; a later call replaces it. */
export function installChunkReloadGuard(action: ChunkReloadAction): void {
  reloadAction = action;
}

/** Loads a lazily loaded part under the guard. */
export async function loadPart<T>(load: () => Promise<T>): Promise<T> {
  try {
    return await load();
  } catch (error) {
    if (await reloadedFor()) return new Promise<T>(() => {});
    throw error;
  }
}

// Whether the page reloads for the failure. Without the stamp kept there is
// no reload: a page that cannot remember its last reload would reload for
// ever when the part never loads.
async function reloadedFor(): Promise<boolean> {
  const action = reloadAction;
  if (action === null) return false;
  const now = Date.now();
  try {
    const storage = globalThis.sessionStorage;
    const last = Number(storage.getItem(CHUNK_RELOAD_KEY) ?? 0);
    if (Number.isFinite(last) && now - last < CHUNK_RELOAD_WINDOW_MS) return false;
    storage.setItem(CHUNK_RELOAD_KEY, String(now));
  } catch {
    return false;
  }
  try {
    return await action();
  } catch {
    return false;
  }
}
