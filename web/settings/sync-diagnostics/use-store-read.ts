// One read of the open workspace's store that a diagnostics section shows,
// read again after every change the store tells of. Reads are numbered: only
// the newest answer shows, and none once the section has gone, so a slow
// read never puts an older state back over a newer one.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { EngineStorage } from '../../engine/engine-storage';
import { BOOT_TRACE_REFRESH_MS } from '../../lib/boot-trace';
import { onStorageChange } from '../../store/projection/flat-engine-storage';

export interface StoreRead<T> {
  /** The newest answer; undefined until the first one. */
  value: T | undefined;
  /** Why the newest read failed (the answer before it still shows), or null. */
  failure: { error: unknown } | null;
  /** Reads again; settles once this read's outcome shows (or was overtaken). */
  reread(): Promise<void>;
}

interface Shown<T> {
  value: T | undefined;
  failure: { error: unknown } | null;
}

/** `read` must keep its identity while the same thing is read (a useCallback). */
export function useStoreRead<T>(storage: EngineStorage, read: () => Promise<T>): StoreRead<T> {
  const [shown, setShown] = useState<Shown<T>>({ value: undefined, failure: null });
  const reads = useRef(0);
  const live = useRef(true);

  const reread = useCallback(async () => {
    const mine = ++reads.current;
    const current = () => live.current && mine === reads.current;
    try {
      const value = await read();
      if (current()) setShown({ value, failure: null });
    } catch (error) {
      if (current()) setShown((before) => ({ value: before.value, failure: { error } }));
    }
  }, [read]);

  useEffect(() => {
    live.current = true;
    void reread();
    const again = () => void reread();
    // A storage that tells nobody of its changes is read again on the traces' period instead.
    let stop = onStorageChange(storage, again);
    if (stop === null) {
      const timer = setInterval(again, BOOT_TRACE_REFRESH_MS);
      stop = () => clearInterval(timer);
    }
    return () => {
      live.current = false;
      reads.current += 1;
      stop();
    };
  }, [storage, reread]);

  return { ...shown, reread };
}
