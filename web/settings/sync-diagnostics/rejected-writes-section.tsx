// The writes the account refused (and those set aside with them): kept on
// this device until the user forgets them, each with its operation and the
// account's reason. Forgetting one drops the record only: what the tables
// show is not changed by it.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { FailedMutation } from '../../engine/engine-storage';
import { useEngine } from '../../engine/sync-context';
import { formatRecordedDate, NOT_RECORDED } from '../../lib/recorded-date';
import { syncErrorText } from '../../sync';
import { useStoreRead } from './use-store-read';

export const NO_REJECTED_WRITES = 'No write of this workspace has been rejected.';
export const REJECTED_READ_FAILED = 'The rejected writes could not be read. Nothing was changed.';
export const FORGET_FAILED = 'The rejected write could not be forgotten. Nothing was changed: it is still kept.';

/** The leading characters of an operation id: enough to tell two rows apart by eye. */
const SHORT_ID_CHARS = 8;

const operationOf = (write: FailedMutation): string => (typeof write.action === 'string' && write.action !== '' ? write.action : 'unknown operation');
const shortId = (id: string): string => id.slice(0, SHORT_ID_CHARS);

function madeText(write: FailedMutation, now: number): string | null {
  const when = formatRecordedDate(write.clientMutatedAt, now);
  return when === NOT_RECORDED ? null : `Made ${when}`;
}

/** The accessible name of a row's button: what it forgets, told apart from its neighbours by the operation's id. */
export const forgetLabel = (write: FailedMutation): string => `Forget rejected ${operationOf(write)}, operation ${shortId(write.id)}`;

export function RejectedWritesSection() {
  const { storage } = useEngine();
  const read = useCallback(() => storage.failed(), [storage]);
  const list = useStoreRead(storage, read);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  // One forget per record at a time, also between two clicks of one render.
  const running = useRef(new Set<string>());
  const [forgetFailure, setForgetFailure] = useState<string | null>(null);
  const live = useRef(true);
  const heading = useRef<HTMLHeadingElement>(null);
  const rows = useRef<HTMLUListElement>(null);
  // The place of a forgotten row: once a list read without it shows (the
  // page's own read again, or the store's change noticed first), the
  // keyboard goes to the row that took its place, or the heading when none
  // is left.
  const focusAt = useRef<{ id: string; index: number } | null>(null);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    const forgotten = focusAt.current;
    if (forgotten === null || list.value === undefined || list.value.some((write) => write.id === forgotten.id)) return;
    focusAt.current = null;
    const { index } = forgotten;
    const buttons = rows.current?.querySelectorAll<HTMLButtonElement>('button') ?? [];
    (buttons[Math.min(index, buttons.length - 1)] ?? heading.current)?.focus();
  }, [list.value]);

  async function forget(id: string, index: number): Promise<void> {
    if (running.current.has(id)) return;
    running.current.add(id);
    setBusy(new Set(running.current));
    setForgetFailure(null);
    focusAt.current = { id, index };
    try {
      await storage.forgetDiscarded(id);
      if (!live.current) return;
      await list.reread();
    } catch (error) {
      if (focusAt.current?.id === id) focusAt.current = null;
      if (live.current) setForgetFailure(`${FORGET_FAILED} ${syncErrorText(error)}`);
    } finally {
      running.current.delete(id);
      if (live.current) setBusy(new Set(running.current));
    }
  }

  const writes = list.value;
  const now = Date.now();
  return (
    <section
      id="settings-sync-diagnostics-rejected"
      className="sync-diagnostics__box"
      aria-labelledby="settings-sync-diagnostics-rejected-heading"
      aria-busy={writes === undefined && list.failure === null}
    >
      <h4 id="settings-sync-diagnostics-rejected-heading" ref={heading} className="sync-diagnostics__heading" tabIndex={-1}>
        Rejected writes
      </h4>
      {list.failure !== null && (
        <p className="sync-diagnostics__error" role="alert">
          {`${REJECTED_READ_FAILED} ${syncErrorText(list.failure.error)}`}
        </p>
      )}
      {forgetFailure !== null && (
        <p className="sync-diagnostics__error" role="alert">
          {forgetFailure}
        </p>
      )}
      {writes === undefined ? (
        list.failure === null && (
          <p className="sync-diagnostics__text" role="status">
            Reading the rejected writes…
          </p>
        )
      ) : writes.length === 0 ? (
        <p className="sync-diagnostics__text">{NO_REJECTED_WRITES}</p>
      ) : (
        <ul ref={rows} className="row-list sync-diagnostics__list" aria-label="Rejected writes">
          {writes.map((write, index) => {
            const forgettable = typeof write.id === 'string' && write.id !== '';
            const made = madeText(write, now);
            return (
              <li key={forgettable ? write.id : `#${index}`} className="row-list__row sync-diagnostics__row">
                <div className="row-list__facts sync-diagnostics__facts">
                  <p className="sync-diagnostics__label sync-diagnostics__code">{operationOf(write)}</p>
                  <p className="sync-diagnostics__detail">
                    Reason: <span className="sync-diagnostics__code">{String(write.error)}</span>
                  </p>
                  {forgettable || made !== null ? (
                    <p className="sync-diagnostics__detail">
                      {forgettable ? (
                        <>
                          Operation <span className="sync-diagnostics__code">{shortId(write.id)}</span>
                        </>
                      ) : null}
                      {forgettable && made !== null ? ' · ' : null}
                      {made}
                    </p>
                  ) : null}
                </div>
                {forgettable && (
                  <button
                    type="button"
                    className="button"
                    aria-label={forgetLabel(write)}
                    disabled={busy.has(write.id)}
                    onClick={() => void forget(write.id, index)}
                  >
                    Forget
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
