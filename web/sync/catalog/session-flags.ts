// The session flags beside the workspace catalog, in local storage. None of
// them is worth failing for: reads answer null and writes are dropped when
// storage refuses.

/** The account of the active workspace, as the last catalog update left it (sign-in links compare it with the stored profile). */
export const LAST_USER_FLAG = 'kest:flat-v1:lastUser';
/** Set while this device is detached from its account; its value is the barrier. */
export const DETACHED_FLAG = 'kest:flat-v1:detached';
/** The barrier a sign-in must re-attach to after the reload. */
export const REATTACH_FLAG = 'kest:flat-v1:reattach';

function read(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) globalThis.localStorage?.removeItem(key);
    else globalThis.localStorage?.setItem(key, value);
  } catch {
    // A flag that cannot be kept only costs a sign-in link its shortcut.
  }
}

export const readLastUserFlag = (): string | null => read(LAST_USER_FLAG);
export const readDetachedFlag = (): string | null => read(DETACHED_FLAG);
export const writeReattachFlag = (value: string): void => write(REATTACH_FLAG, value);

/** Written by every catalog update: the active workspace's account, or removed when it has none. */
export const writeLastUserFlag = (accountId: string | null): void => write(LAST_USER_FLAG, accountId);
