// The workspace entry screen: the workspaces this device has and the
// account's, a new workspace, sign-in and sign-out, and the links for other
// devices. Its data follows the catalog and the account: every refresh is
// numbered, and only the newest one still valid for the same account and
// token shows what it read. One action runs at a time; a failed one shows
// its sentence and refreshes, and never clears what the screen shows.

import { useCallback, useEffect, useRef, useState } from 'react';
import {
  credentialLoadProblem,
  CREDENTIALS_UNREADABLE_TEXT,
  currentAccessToken,
  KEYRING_SILENT_TEXT,
  loadCredentialsAgain,
  markCredentialProblemTold,
  readAuthProfile,
  signedInAccountId,
  signInToShownAccount,
  signOutAccount,
  VAULT_ACCOUNT_CHANGED_EVENT,
  VAULT_CATALOG_CHANGED_EVENT,
} from '../../account';
import { traceFailure } from '../../lib/boot-trace';
import { formatRecordedDate } from '../../lib/recorded-date';
import {
  AUTH_URL,
  buildWorkspaceRows,
  catalogDamageNotice,
  catalogRestoredUntold,
  entryDraftFor,
  fetchWorkspaceEntryConfig,
  hasLostVault,
  markCatalogRestoreTold,
  newId,
  now as catalogNow,
  OpenRemoteWorkspaceDialog,
  pagePublicationResumer,
  PasswordSignInForm,
  readWorkspaceCatalog,
  readWorkspaceState,
  recoverCatalog,
  removeFromWorkspaceList,
  restoreLostVaults,
  siteUrl,
  updateWorkspaceCatalog,
  withDamageAcknowledged,
  withEntryDraft,
  withOrigin,
  workspaceEntry,
  type DesktopSystem,
  type DownloadProgress,
  type OwnerVault,
  type WorkspaceCatalog,
  type WorkspaceCatalogEntry,
  type WorkspaceEntryConfig,
  type WorkspaceRow,
  type WorkspaceStateRead,
} from '../../sync';
import { DownloadTabs, platformTab } from './download-tabs';
import { entryErrorText } from '../entry-error-text';
import { NewWorkspaceDialog, type NewWorkspaceMode } from './new-workspace-dialog';
import { DOWNLOAD_FIRST, openWorkspaceFromEntry } from './open-from-entry';
import { listOwnerVaults } from './owner-vaults';
import { PublicationHandedOver, publishNewVault } from './new-vault-publication';
import { downloadOwnerVault } from './owner-vault-download';
import './workspace-entry-screen.css';

/** The "Last used" texts are renewed this often. */
export const ENTRY_CLOCK_MS = 60_000;
export const LOCATION = 'this device';

export const LOOKING_FOR_ACCOUNT = 'Looking for account workspaces…';
export const ACCOUNT_UNCHECKED = 'Account workspaces could not be checked. Local workspaces remain available.';
export const DOWNLOADS_UNLOADED = 'Download options could not be loaded.';
export const CHOOSER_CLOSED = 'The workspace chooser closed. Open this workspace again.';
export const CREATE_ACCOUNT_CHANGED = 'Your account changed. Please choose again.';
export const SYNC_SIGNED_OUT = 'Sync access is unavailable. Refresh your account status or create a local workspace.';
const OPENING = 'Opening and verifying your workspace…';
const CHECKING = 'Checking this workspace…';
export const CATALOG_RESTORED =
  'The workspace list on this device was missing, so it was restored from the copy this device keeps. The workspaces it listed are shown below as they were; nothing in them was changed.';
export const REMOVED_FROM_LIST = 'Removed from the list. Its database stays on this device as it was.';
const RESET_NOTICE =
  'Workspace sync has been updated. Previously synced content stays in your account and can be downloaded again. Earlier device-only data is not carried over. New local workspaces created after this update are kept.';

export interface WorkspaceEntryScreenProps {
  onOpened: () => void;
  initialError?: string | null;
}

interface Selection {
  row: WorkspaceRow;
  /** Chosen through "Repair download": a fresh copy is downloaded even though one is here. */
  repair: boolean;
}

// Copies whose storage the screen reads before offering them: complete once, not being removed.
const isCheckedCopy = (entry: WorkspaceCatalogEntry): boolean =>
  entry.vault != null && entry.deletion == null && entry.initialization?.state === 'ready';

function checkedCopies(catalog: WorkspaceCatalog): string[] {
  return Object.entries(catalog.workspaces)
    .filter(([, entry]) => isCheckedCopy(entry))
    .map(([id]) => id);
}

function readCatalogOrNull(): WorkspaceCatalog | null {
  try {
    return readWorkspaceCatalog();
  } catch {
    return null;
  }
}

export function WorkspaceEntryScreen({ onOpened, initialError = null }: WorkspaceEntryScreenProps) {
  const [clock, setClock] = useState(() => Date.now());
  const [accountId, setAccountId] = useState<string | null>(() => signedInAccountId());
  const [catalog, setCatalog] = useState<WorkspaceCatalog | null>(readCatalogOrNull);
  const [states, setStates] = useState<Record<string, WorkspaceStateRead>>({});
  const [remoteWorkspaces, setRemoteWorkspaces] = useState<OwnerVault[]>([]);
  const [entryConfig, setEntryConfig] = useState<WorkspaceEntryConfig | null>(null);
  const [accountStatus, setAccountStatus] = useState<string | null>(null);
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(initialError);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [selected, setSelected] = useState<Selection | null>(null);
  const [newDialogOpen, setNewDialogOpen] = useState(() => {
    const current = readCatalogOrNull();
    return current !== null && entryDraftFor(current, signedInAccountId()) !== null;
  });
  const [signInOpen, setSignInOpen] = useState(false);
  // The dialog's workspace is made and the page's publication owner has it: nothing is left to create.
  const [handedOver, setHandedOver] = useState(false);
  const [credentialProblem, setCredentialProblem] = useState(credentialLoadProblem);
  // How many restorations the notice stands for (0: none shown), so one more while it is up is told too.
  const [restored, setRestored] = useState(() => (catalogRestoredUntold() ? 1 : 0));
  const [listStatus, setListStatus] = useState<string | null>(null);
  const [downloadTab, setDownloadTab] = useState<DesktopSystem>(() => platformTab(navigator.platform ?? ''));
  // Raised when the page's publication owner tells of a change, so the cards show where each stands.
  const [, setPublications] = useState(0);

  const generation = useRef(0);
  const mounted = useRef(false);
  // Seen at once by a second click, before the busy state has rendered.
  const running = useRef(false);
  const download = useRef<AbortController | null>(null);
  const account = useRef(accountId);
  account.current = accountId;
  const opened = useRef(onOpened);
  opened.current = onOpened;
  // The workspace whose publication failed as it was created: its failure holds only until the owner publishes it.
  const cutShort = useRef<string | null>(null);

  const refresh = useCallback(async () => {
    const number = ++generation.current;
    const shownAccount = signedInAccountId();
    const token = currentAccessToken();
    const valid = () => mounted.current && generation.current === number && signedInAccountId() === shownAccount && currentAccessToken() === token;

    // A list lost or garbled meanwhile comes back from the device's copy first, with its sentence.
    if ((await recoverCatalog()) && mounted.current) setRestored((shown) => shown + 1);
    // First: a catalog that cannot be read fails the refresh before anything
    // shown is cleared, and the failure shows beside what was there.
    let read = readWorkspaceCatalog();
    setAccountId(shownAccount);
    setRemoteWorkspaces([]);
    setAccountStatus(shownAccount !== null ? LOOKING_FOR_ACCOUNT : null);
    setCatalog(read);

    // An entry that lost its vault gets it back from its copy's record, where that reads.
    if (Object.values(read.workspaces).some(hasLostVault) && (await restoreLostVaults(read))) {
      read = readWorkspaceCatalog();
      if (mounted.current) setCatalog(read);
    }

    const ids = checkedCopies(read);
    const reads = await Promise.all(ids.map(async (id) => [id, await readWorkspaceState(id)] as const));
    if (valid()) setStates(Object.fromEntries(reads));

    await Promise.all([
      shownAccount === null
        ? undefined
        : listOwnerVaults().then(
            (vaults) => {
              if (!valid()) return;
              setRemoteWorkspaces(vaults);
              setAccountStatus(null);
            },
            () => {
              if (valid()) setAccountStatus(ACCOUNT_UNCHECKED);
            },
          ),
      fetchWorkspaceEntryConfig().then(
        (config) => {
          if (!valid()) return;
          setEntryConfig(config);
          setDownloadError(null);
        },
        () => {
          if (valid()) setDownloadError(DOWNLOADS_UNLOADED);
        },
      ),
    ]);
  }, []);

  const refreshShowingError = useCallback(() => {
    refresh().catch((failure: unknown) => {
      if (mounted.current) setError(entryErrorText(failure));
    });
  }, [refresh]);

  useEffect(() => {
    mounted.current = true;
    refreshShowingError();
    const onAccountChanged = () => {
      setSelected(null);
      setStates({});
      refreshShowingError();
    };
    const timer = setInterval(() => setClock(Date.now()), ENTRY_CLOCK_MS);
    const stopFollowing = pagePublicationResumer()?.subscribe(() => setPublications((value) => value + 1));
    window.addEventListener('focus', refreshShowingError);
    window.addEventListener(VAULT_CATALOG_CHANGED_EVENT, refreshShowingError);
    window.addEventListener(VAULT_ACCOUNT_CHANGED_EVENT, onAccountChanged);
    return () => {
      mounted.current = false;
      clearInterval(timer);
      stopFollowing?.();
      window.removeEventListener('focus', refreshShowingError);
      window.removeEventListener(VAULT_CATALOG_CHANGED_EVENT, refreshShowingError);
      window.removeEventListener(VAULT_ACCOUNT_CHANGED_EVENT, onAccountChanged);
      download.current?.abort();
    };
  }, [refreshShowingError]);

  // Said once: told when it has shown, never while rendering (a render thrown away would lose it).
  useEffect(() => {
    if (restored > 0) markCatalogRestoreTold();
  }, [restored]);
  const credentialNoticeShown = credentialProblem !== null && accountId === null;
  useEffect(() => {
    if (credentialNoticeShown) markCredentialProblemTold();
  }, [credentialNoticeShown]);

  // Published since by the page's owner: the failure shown for it no longer holds.
  useEffect(() => {
    const workspaceId = cutShort.current;
    if (workspaceId === null || catalog === null || workspaceEntry(catalog, workspaceId)?.vault?.remote === undefined) return;
    cutShort.current = null;
    setError(null);
  }, [catalog]);

  async function runAction(action: () => Promise<void>): Promise<void> {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    cutShort.current = null;
    try {
      await action();
    } catch (failure) {
      if (mounted.current) {
        setError(entryErrorText(failure));
        refresh().catch(() => undefined);
      } else {
        // Nobody is left to show it.
        traceFailure('entry:actionAfterClose', failure);
      }
    } finally {
      running.current = false;
      if (mounted.current) {
        setBusy(false);
        setProgress(null);
        download.current = null;
      }
    }
  }

  async function openById(workspaceId: string): Promise<void> {
    await openWorkspaceFromEntry(workspaceId, account.current, () => {
      if (!mounted.current) throw new Error(CHOOSER_CLOSED);
    });
    if (mounted.current) opened.current();
  }

  async function openRow({ row, repair }: Selection): Promise<void> {
    // A repair downloads a fresh copy: opening the local id would reopen the broken one.
    // A download that did not finish is continued: its copy cannot open before.
    const entry = row.databaseId === null ? undefined : workspaceEntry(readWorkspaceCatalog(), row.databaseId);
    const unfinished = row.remote !== null && entry?.vault?.remote !== undefined && entry.initialization?.state !== 'ready';
    if (row.databaseId !== null && !repair && !unfinished) return openById(row.databaseId);
    if (row.remote === null) throw new Error(DOWNLOAD_FIRST);
    const controller = new AbortController();
    download.current = controller;
    setProgress({ loaded: 0, total: null });
    await downloadOwnerVault(row.remote, openById, (next) => mounted.current && setProgress(next), controller.signal);
  }

  function chooseRow(row: WorkspaceRow, repair: boolean): void {
    if (running.current) return;
    const selection = { row, repair };
    setError(null);
    setSelected(selection);
    if (row.databaseId !== null || repair) void runAction(() => openRow(selection));
  }

  function createWorkspace(mode: NewWorkspaceMode, name: string): void {
    const trimmed = name.trim();
    if (trimmed === '' || running.current) return;
    void runAction(async () => {
      const shown = account.current;
      if (signedInAccountId() !== shown) throw new Error(CREATE_ACCOUNT_CHANGED);
      if (mode === 'sync' && shown === null) throw new Error(SYNC_SIGNED_OUT);
      const workspaceId = newId();
      const stamp = { now: catalogNow(), operationId: newId() };
      const next = await updateWorkspaceCatalog((current) => withEntryDraft(current, shown, mode, workspaceId, trimmed, stamp));
      if (mounted.current) setCatalog(next);
      // An earlier draft of the same mode is the workspace this creation makes.
      const target = entryDraftFor(next, shown)?.databaseId ?? workspaceId;
      if (mode === 'sync') {
        cutShort.current = target;
        try {
          await publishNewVault(target, shown!);
        } catch (failure) {
          // The workspace is made and the owner has it: the dialog says so and offers only closing,
          // so no second Create makes a second workspace and vault of it.
          if (failure instanceof PublicationHandedOver && mounted.current) setHandedOver(true);
          throw failure;
        }
        cutShort.current = null;
      }
      await openById(target);
    });
  }

  // Reads the keyring again, writing nothing; the screen follows the account it then has.
  function loadSignInAgain(): void {
    void runAction(async () => {
      const problem = await loadCredentialsAgain();
      if (!mounted.current) return;
      setCredentialProblem(problem);
      if (problem === null) await refresh();
    });
  }

  function acknowledgeDamage(told: readonly string[]): void {
    void runAction(async () => {
      const next = await updateWorkspaceCatalog((current) => withDamageAcknowledged(current, told));
      if (mounted.current) setCatalog(next);
    });
  }

  function removeFromList(entryId: string): void {
    void runAction(async () => {
      setListStatus(null);
      const next = await removeFromWorkspaceList(entryId);
      if (!mounted.current) return;
      setCatalog(next);
      setListStatus(REMOVED_FROM_LIST);
    });
  }

  function acknowledgeReset(): void {
    void runAction(async () => {
      const next = await updateWorkspaceCatalog((current) => ({ ...current, flatResetNoticeAcknowledged: true }));
      if (mounted.current) setCatalog(next);
    });
  }

  if (signInOpen) {
    return (
      <main className="entry-screen entry-screen--form">
        <PasswordSignInForm
          signIn={(email, password, signal) => signInToShownAccount(email, password, account.current, signal)}
          onSignedIn={() => {
            setSignInOpen(false);
            refreshShowingError();
          }}
          onCancel={() => setSignInOpen(false)}
        />
      </main>
    );
  }

  const publications = pagePublicationResumer();
  const stopped = (id: string): boolean | 'unchecked' => {
    const status = publications?.status(id) ?? null;
    return status === 'unchecked' ? status : status === 'refused' || status === 'damaged';
  };
  const rows = catalog === null ? [] : buildWorkspaceRows(catalog, accountId, states, remoteWorkspaces, LOCATION, stopped);
  const draft = catalog === null ? null : entryDraftFor(catalog, accountId);
  const draftName = draft !== null && catalog !== null ? (workspaceEntry(catalog, draft.databaseId)?.name ?? null) : null;
  const email = accountId !== null ? readAuthProfile()?.email : undefined;
  const dialogOpen = selected !== null || newDialogOpen;
  const damage = catalog === null ? null : catalogDamageNotice(catalog);

  return (
    <main className="entry-screen">
      <header className="entry-header">
        <a id="entry-home" className="entry-header__home" href={siteUrl('/?marketing=1')} target="_blank" rel="noreferrer">
          <img src="/icon-192.png" alt="" width="28" height="28" />
          <span>Halvane</span>
        </a>
        <div className="entry-header__account">
          {accountId !== null ? (
            <>
              <span className="entry-header__email" title={email ?? undefined}>
                {email ?? ''}
              </span>
              <button
                id="entry-sign-out"
                type="button"
                className="entry-button entry-button--secondary"
                disabled={busy}
                onClick={() => void runAction(signOutAccount)}
              >
                Sign out
              </button>
            </>
          ) : (
            <>
              <button
                id="entry-sign-in"
                type="button"
                className="entry-button entry-button--secondary"
                disabled={busy}
                onClick={() => setSignInOpen(true)}
              >
                Sign in
              </button>
              <a className="entry-header__link" href={withOrigin(`${AUTH_URL}/register`)} target="_blank" rel="noreferrer">
                Create an account
              </a>
            </>
          )}
        </div>
      </header>

      <div className="entry-content">
        <h1 className="entry-title">Choose your workspace</h1>
        <p className="entry-muted">A workspace keeps your projects, actions, and notes together.</p>

        {catalog !== null && catalog.flatResetNoticeAcknowledged !== true && (
          <DismissibleNotice
            id="workspace-reset-notice"
            label="Workspace sync update"
            text={RESET_NOTICE}
            disabled={busy}
            onDismiss={acknowledgeReset}
          />
        )}

        {credentialProblem !== null && accountId === null && (
          <section id="entry-credentials-problem" className="entry-notice" aria-label="Stored sign-in">
            <p>{credentialProblem === 'unreadable' ? CREDENTIALS_UNREADABLE_TEXT : KEYRING_SILENT_TEXT}</p>
            {credentialProblem === 'keyring' && (
              <button
                id="entry-credentials-retry"
                type="button"
                className="entry-button entry-button--secondary"
                disabled={busy}
                onClick={loadSignInAgain}
              >
                Try again
              </button>
            )}
          </section>
        )}

        {restored > 0 && (
          <DismissibleNotice id="entry-catalog-restored" label="Restored workspace list" text={CATALOG_RESTORED} onDismiss={() => setRestored(0)} />
        )}

        {damage !== null && (
          <DismissibleNotice
            id="entry-catalog-damage"
            label="Damaged workspace list"
            text={damage.text}
            disabled={busy}
            onDismiss={() => acknowledgeDamage(damage.told)}
          />
        )}

        {error !== null && !dialogOpen && (
          <p id="entry-error" className="entry-error" role="alert">
            {error}
          </p>
        )}
        {busy && selected === null && (
          <p className="entry-muted" role="status">
            {OPENING}
          </p>
        )}

        <section id="entry-my-workspaces" className="entry-section" aria-labelledby="entry-my-workspaces-title">
          <div className="entry-section__head">
            <h2 id="entry-my-workspaces-title" className="entry-section__title">
              My workspaces
            </h2>
            <button id="entry-refresh" type="button" className="entry-button entry-button--secondary" disabled={busy} onClick={refreshShowingError}>
              Refresh
            </button>
          </div>
          <ul id="entry-workspace-gallery" className="entry-gallery">
            {rows.map((row) => (
              <WorkspaceCard
                key={row.key}
                row={row}
                catalog={catalog!}
                states={states}
                now={clock}
                busy={busy}
                onChoose={chooseRow}
                onRemoveFromList={removeFromList}
              />
            ))}
            <li className="entry-gallery__item">
              <button
                id="entry-new-workspace"
                type="button"
                className="entry-card entry-card--action"
                onClick={() => {
                  setError(null);
                  setHandedOver(false);
                  setNewDialogOpen(true);
                }}
              >
                <span className="entry-card__plus" aria-hidden="true">
                  +
                </span>
                <span className="entry-card__name">New workspace</span>
                <span className="entry-card__detail">Start local or sync across devices</span>
              </button>
            </li>
            {accountId === null && (
              <li className="entry-gallery__item">
                <button id="entry-sign-in-workspaces" type="button" className="entry-card entry-card--action" onClick={() => setSignInOpen(true)}>
                  <CloudIcon />
                  <span className="entry-card__name">Sign in to access your synced workspaces</span>
                  <span className="entry-card__detail">Open workspaces from your account</span>
                </button>
              </li>
            )}
          </ul>
          {listStatus !== null && (
            <p id="entry-list-status" className="entry-muted" role="status">
              {listStatus}
            </p>
          )}
          {accountStatus !== null && (
            <p id="entry-account-status" className="entry-muted" role="status">
              {accountStatus}
            </p>
          )}
        </section>

        <DownloadTabs tab={downloadTab} onTab={setDownloadTab} config={entryConfig} downloadError={downloadError} />
      </div>

      {selected !== null && (
        <OpenRemoteWorkspaceDialog
          row={selected.row}
          location={LOCATION}
          busy={busy}
          error={error}
          progress={progress}
          onCancelDownload={() => download.current?.abort()}
          onOpen={() => void runAction(() => openRow(selected))}
          onClose={() => {
            if (running.current) return;
            setSelected(null);
            setError(null);
          }}
        />
      )}
      {newDialogOpen && (
        <NewWorkspaceDialog
          accountId={accountId}
          busy={busy}
          error={error}
          savedMode={draft?.mode ?? null}
          savedName={draftName}
          handedOver={handedOver}
          onClose={() => {
            if (running.current) return;
            setNewDialogOpen(false);
            setHandedOver(false);
          }}
          onCreate={createWorkspace}
          onSignedIn={refreshShowingError}
          onRefresh={refreshShowingError}
        />
      )}
    </main>
  );
}

interface DismissibleNoticeProps {
  id: string;
  label: string;
  text: string;
  disabled?: boolean;
  onDismiss: () => void;
}

/** A notice of the entry screen said until its "Got it". */
function DismissibleNotice({ id, label, text, disabled = false, onDismiss }: DismissibleNoticeProps) {
  return (
    <section id={id} className="entry-notice" aria-label={label}>
      <p>{text}</p>
      <button id={`${id}-dismiss`} type="button" className="entry-button entry-button--secondary" disabled={disabled} onClick={onDismiss}>
        Got it
      </button>
    </section>
  );
}

function DriveIcon() {
  return (
    <svg className="entry-card__icon" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false">
      <rect x="3" y="6" width="18" height="12" rx="2" fill="none" stroke="currentColor" strokeWidth="1.6" />
      <path d="M3 13h18" stroke="currentColor" strokeWidth="1.6" />
      <circle cx="17" cy="15.5" r="1" fill="currentColor" />
    </svg>
  );
}

function CloudIcon() {
  return (
    <svg className="entry-card__icon" viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false">
      <path
        d="M7 18h10a4 4 0 0 0 .6-7.96A5.5 5.5 0 0 0 7.1 9.1 4.5 4.5 0 0 0 7 18z"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.6"
        strokeLinejoin="round"
      />
    </svg>
  );
}

interface WorkspaceCardProps {
  row: WorkspaceRow;
  catalog: WorkspaceCatalog;
  states: Readonly<Record<string, WorkspaceStateRead>>;
  now: number;
  busy: boolean;
  onChoose: (row: WorkspaceRow, repair: boolean) => void;
  onRemoveFromList: (entryId: string) => void;
}

function WorkspaceCard({ row, catalog, states, now, busy, onChoose, onRemoveFromList }: WorkspaceCardProps) {
  const entry = row.databaseId === null ? undefined : workspaceEntry(catalog, row.databaseId);
  // A copy that was complete once is offered only after its storage was read.
  const checking = entry !== undefined && isCheckedCopy(entry) && !Object.hasOwn(states, row.databaseId!);
  const repairable = row.remote !== null && row.databaseId !== null && !checking && !row.canOpen && entry?.vault != null && entry.attach == null;
  const titleId = `entry-card-${row.key}`;
  const label = row.tellApart !== undefined ? `${row.name} (${row.tellApart})` : row.name;

  return (
    <li className="entry-gallery__item">
      <article className="entry-card" aria-labelledby={titleId} data-kind={row.kind}>
        <div className="entry-card__top">
          {row.kind === 'Local' || row.kind === 'Damaged' ? <DriveIcon /> : <CloudIcon />}
          <span className="entry-card__badge">{row.kind === 'Remote' ? 'In your account' : row.kind}</span>
        </div>
        <h3 id={titleId} className="entry-card__name entry-card__name--clamped" title={row.name}>
          <bdi>{row.name}</bdi>
        </h3>
        {row.tellApart !== undefined && <p className="entry-card__id">{row.tellApart}</p>}
        {row.entryId !== undefined && (
          <p className="entry-card__id">
            ID <bdi>{row.entryId}</bdi>
          </p>
        )}
        <p className="entry-card__detail">{checking ? CHECKING : row.detail}</p>
        <p className="entry-card__used">{`Last used: ${formatRecordedDate(row.lastUsedAt, now)}`}</p>
        {row.kind === 'Damaged' ? (
          <button
            type="button"
            className="entry-button entry-button--secondary"
            aria-label={`Remove ${label} from this list`}
            disabled={busy}
            onClick={() => onRemoveFromList(row.entryId!)}
          >
            Remove from this list
          </button>
        ) : repairable ? (
          <button
            type="button"
            className="entry-button entry-button--secondary"
            aria-label={`Recover ${label}`}
            disabled={busy}
            onClick={() => onChoose(row, true)}
          >
            Repair download
          </button>
        ) : (
          <button
            type="button"
            className="entry-button entry-button--primary"
            aria-label={`Open ${label}`}
            disabled={busy || checking || !row.canOpen}
            onClick={() => onChoose(row, false)}
          >
            Open
          </button>
        )}
      </article>
    </li>
  );
}
