// The open workspace's publication to an account, as its sync session keeps
// it. A publication the account refused leaves the copy "publishing" with
// every edit queued for a vault that will never exist; keeping the workspace
// local is the way out, and the only one, so it is offered here. So it is
// for a publication whose record is damaged: nothing can send or finish it,
// and nobody can tell whether it reached the account, which the offer says.

import { useCallback, useEffect, useRef, useState } from 'react';
import { useEngine } from '../../engine/sync-context';
import type { PublicationJob } from '../../store/publication/workspace-publication';
import { publicationRefusalCause, syncErrorText, syncSessionsByEngine } from '../../sync';
import { useStoreRead } from './use-store-read';

export const KEEP_LOCAL = 'Keep this workspace local';
export const NOT_PUBLISHING = 'This workspace is not being published to an account.';
export const PUBLISHING =
  'This workspace is being published to your account. Its edits are kept on this device and queued until the publication is finished.';
export const PUBLICATION_REFUSED = 'Your account refused to publish this workspace.';
export const REFUSED_HINT =
  'Its edits are kept on this device but stay queued for the account. Keep the workspace local to go on working with it here.';
export const KEPT_LOCAL = 'This workspace is now kept on this device only. Its edits are kept.';
export const KEEP_LOCAL_FAILED =
  'The workspace could not be kept local. Its edits are kept on this device, still queued; nothing was sent to the account. Try again.';
export const PUBLICATION_DAMAGED =
  'This workspace’s publication record is damaged, so this device cannot tell whether the workspace reached your account.';
export const DAMAGED_HINT =
  'Its edits are kept on this device but stay queued. Keep the workspace local to go on working with it here; a copy that did reach your account stays there as a workspace of its own.';
export const PUBLICATION_UNCHECKED =
  'This workspace reached your account, but the copy your account sent back did not pass this device’s checks, twice, so it could not be checked and the publication cannot finish.';
export const UNCHECKED_HINT =
  'Its edits are kept on this device but stay queued. Keep the workspace local to go on working with it here; the account’s copy stays there as a workspace of its own.';
export const PUBLICATION_READ_FAILED = 'The publication could not be read. Nothing was changed.';
/** After a cancellation the store kept but whose follow-up (the engine, the session) failed. */
export const KEPT_LOCAL_NOT_CAUGHT_UP = 'This window could not catch up with it; open the workspace again to see every edit.';

/** Only a refusal is known to have made nothing on the account; a job with an answer may have made a vault. */
export const isRefused = (job: PublicationJob): boolean => typeof job.rejected === 'string' && job.result === undefined;

/** What the section read: the job, none, a copy publishing under a job that cannot be read, or one given up unchecked. */
type Shown = PublicationJob | null | typeof DAMAGED | typeof UNCHECKED;
const DAMAGED = 'damaged';
const UNCHECKED = 'unchecked';

type KeepLocal =
  | { phase: 'idle' }
  // The refused job stays shown while it runs: the store's own notice of the
  // change would otherwise show "not being published" before it is done.
  | { phase: 'running'; job: PublicationJob | typeof DAMAGED | typeof UNCHECKED }
  | { phase: 'done'; lag: string | null }
  | { phase: 'failed'; text: string };

const NO_JOB = () => Promise.resolve(null);

export function PublicationSection() {
  const engine = useEngine();
  // A workspace without a sync session (never published) has no publication.
  const session = syncSessionsByEngine.get(engine) ?? null;
  const read = useCallback(async (): Promise<Shown> => {
    if (session === null) return NO_JOB();
    const job = await session.publication();
    if (job === null) return (await session.publicationDamaged()) ? DAMAGED : null;
    return session.publicationUnchecked() ? UNCHECKED : job;
  }, [session]);
  const job = useStoreRead(engine.storage, read);
  const { reread } = job;
  // The owner's verdict is not in the store: its news is read again here.
  useEffect(() => session?.onPublicationChange(() => void reread()), [session, reread]);
  const [keepLocal, setKeepLocal] = useState<KeepLocal>({ phase: 'idle' });
  const running = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  async function cancel(): Promise<void> {
    const shown = job.value;
    if (session === null || running.current || shown == null) return;
    running.current = true;
    setKeepLocal({ phase: 'running', job: shown });
    try {
      await session.cancelPublication();
      if (live.current) setKeepLocal({ phase: 'done', lag: null });
    } catch (error) {
      // The cancellation is one change of the store: when the job is gone it
      // was made, and only what follows it (the engine, the session) failed.
      const left = await read().catch(() => undefined);
      if (!live.current) return;
      const reason = syncErrorText(error);
      setKeepLocal(left === null ? { phase: 'done', lag: reason } : { phase: 'failed', text: `${KEEP_LOCAL_FAILED} ${reason}` });
      if (left !== null) void job.reread();
    } finally {
      running.current = false;
    }
  }

  return (
    <section
      id="settings-sync-diagnostics-publication"
      className="sync-diagnostics__box"
      aria-labelledby="settings-sync-diagnostics-publication-heading"
      aria-busy={job.value === undefined && job.failure === null}
    >
      <h4 id="settings-sync-diagnostics-publication-heading" className="sync-diagnostics__heading">
        Publication
      </h4>
      {keepLocal.phase === 'done' ? (
        <>
          <p className="sync-diagnostics__text sync-diagnostics__text--plain" role="status">
            {KEPT_LOCAL}
          </p>
          {keepLocal.lag !== null && (
            <p className="sync-diagnostics__error" role="alert">
              {`${KEPT_LOCAL_NOT_CAUGHT_UP} ${keepLocal.lag}`}
            </p>
          )}
        </>
      ) : (
        <PublicationState
          job={keepLocal.phase === 'running' ? keepLocal.job : job.value}
          failure={job.failure}
          keepLocal={keepLocal}
          onKeepLocal={() => void cancel()}
        />
      )}
    </section>
  );
}

interface PublicationStateProps {
  job: Shown | undefined;
  failure: { error: unknown } | null;
  keepLocal: KeepLocal;
  onKeepLocal(): void;
}

function PublicationState({ job, failure, keepLocal, onKeepLocal }: PublicationStateProps) {
  return (
    <>
      {failure !== null && (
        <p className="sync-diagnostics__error" role="alert">
          {`${PUBLICATION_READ_FAILED} ${syncErrorText(failure.error)}`}
        </p>
      )}
      {keepLocal.phase === 'failed' && (
        <p className="sync-diagnostics__error" role="alert">
          {keepLocal.text}
        </p>
      )}
      {job === undefined ? (
        failure === null && (
          <p className="sync-diagnostics__text" role="status">
            Reading the publication…
          </p>
        )
      ) : job === null ? (
        <p className="sync-diagnostics__text">{NOT_PUBLISHING}</p>
      ) : job === DAMAGED ? (
        <>
          <p className="sync-diagnostics__text sync-diagnostics__text--plain">{PUBLICATION_DAMAGED}</p>
          <p className="sync-diagnostics__text">{DAMAGED_HINT}</p>
          <KeepLocalButton keepLocal={keepLocal} onKeepLocal={onKeepLocal} />
        </>
      ) : job === UNCHECKED ? (
        <>
          <p className="sync-diagnostics__text sync-diagnostics__text--plain">{PUBLICATION_UNCHECKED}</p>
          <p className="sync-diagnostics__text">{UNCHECKED_HINT}</p>
          <KeepLocalButton keepLocal={keepLocal} onKeepLocal={onKeepLocal} />
        </>
      ) : !isRefused(job) ? (
        <p className="sync-diagnostics__text sync-diagnostics__text--plain">{PUBLISHING}</p>
      ) : (
        <>
          <p className="sync-diagnostics__text sync-diagnostics__text--plain">{PUBLICATION_REFUSED}</p>
          <p className="sync-diagnostics__detail">
            Reason: {publicationRefusalCause(job.rejected!)} (<span className="sync-diagnostics__code">{job.rejected}</span>)
          </p>
          <p className="sync-diagnostics__text">{REFUSED_HINT}</p>
          <KeepLocalButton keepLocal={keepLocal} onKeepLocal={onKeepLocal} />
        </>
      )}
    </>
  );
}

function KeepLocalButton({ keepLocal, onKeepLocal }: Pick<PublicationStateProps, 'keepLocal' | 'onKeepLocal'>) {
  return (
    <div className="sync-diagnostics__actions">
      <button
        id="settings-sync-diagnostics-keep-local"
        type="button"
        className="button"
        disabled={keepLocal.phase === 'running'}
        onClick={onKeepLocal}
      >
        {KEEP_LOCAL}
      </button>
      {keepLocal.phase === 'running' && (
        <span className="sync-diagnostics__text" role="status">
          Keeping the workspace local…
        </span>
      )}
    </div>
  );
}
