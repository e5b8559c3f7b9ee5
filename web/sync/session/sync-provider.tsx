// The workspace session: opens the catalog's active workspace (its store,
// this window's write journal and the engine over them), hands them to the
// views through SyncContext, and switches to another workspace when asked.
// Its own states are the loading line and the blocked screen; without an
// active workspace it asks for the entry screen.
//
// A bound copy, and one still being published, gets its sync session
// (sync-session.ts): it finishes the publication, pulls the vault's changes
// and delivers the queue while the window is shown. When the session changes
// the copy's mode (published, or local again) the views get the new mode.
// Opening a copy this page has just downloaded ends the attach of this
// device: `attachFinished` (attach-finished.ts) tells the service the account
// no longer waits for a desktop.
// The other bound copies sync through the page's workers
// (web/sync/workers): the session holds its copy (held-copies.ts) from before
// it opens it until it has closed it, and the workers leave exactly the held
// copies alone, so the active copy syncs in the background while the entry
// screen shows.
// Not here yet: the workspace's open lock, the quick-capture session, the
// analytics queue and the storage-stuck screen.

import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { SyncContext, type SyncContextValue } from '../../engine/sync-context';
import { Tables } from '../../engine/tables';
import type { WorkspaceEngine } from '../../engine/workspace-engine';
import { WorkspaceError } from '../../engine/workspace-error';
import { openWriteJournal } from '../../engine/write-journal';
import { stopBootAliveTimer, traceBootStep, traceFailure } from '../../lib/boot-trace';
import type { EngineStorage } from '../../engine/engine-storage';
import { openWorkspaceStorage, type WorkspaceStorageEnvironment } from '../../store/lifecycle/workspace-storage';
import { flatStoreOf } from '../../store/projection/flat-engine-storage';
import { createLocalEngine } from '../../store/projection/local-engine';
import { catalogWorkspaceStorage } from '../catalog/catalog-workspace-storage';
import { hasLostVault, mendLostVault } from '../entry/lost-vault';
import { isUnpublishedSyncDraft } from '../catalog/publication-entry';
import {
  activeWorkspaceRecord,
  memberAccountOf,
  now,
  readWorkspaceCatalog,
  updateWorkspaceCatalog,
  withReadyEntry,
  workspaceEntry,
  type ActiveWorkspace,
  type WorkspaceCatalogEntry,
} from '../catalog/workspace-catalog';
import { registerWorkspaceSwitcher } from '../switching/workspace-switcher';
import { holdCopy } from '../workers/held-copies';
import { removeWorkspaceCopy } from '../workspace-removal';
import { signalEntryScreen, withEntryChoice } from './entry-decision';
import { sessionAccount } from './session-account';
import { BlockedWorkspace } from './blocked-workspace';
import { isUnusableCopy, syncErrorText } from './sync-error-text';
import { attachFinished } from './attach-finished';
import { takeFinishedAttach } from './finished-attach';
import { SyncSession } from './sync-session';
import { syncSessionsByEngine } from './sync-sessions';
import type { WorkspaceMode } from '../../store/workspace-meta';

/** Asks the entry gate for the entry screen (the gate listens for it). */
export const OPEN_ENTRY_EVENT = 'kest:vault-open-entry';
const AUTH_CHANGED_EVENT = 'kest:auth-changed';

export const openEntryScreen = (): void => void window.dispatchEvent(new Event(OPEN_ENTRY_EVENT));

/** A switch whose workspace session went away (the entry screen took over) before the opening answered. */
export const SWITCH_CUT_SHORT = 'The workspace closed before the switch finished. Nothing was lost; choose the workspace again.';

/**
 * Read-only: bound to an account that is not the signed-in one, or bound
 * while nobody is signed in. A local workspace is always writable.
 */
export function workspaceReadOnly(entry: WorkspaceCatalogEntry, signedInAccountId: string | null): boolean {
  const member = memberAccountOf(entry);
  return member !== null && member !== signedInAccountId;
}

interface OpenSession {
  id: string;
  entry: WorkspaceCatalogEntry;
  storage: EngineStorage;
  engine: WorkspaceEngine;
  /** The copy's mode as its store said at opening. */
  mode: WorkspaceMode;
  sync: SyncSession | null;
}

type SessionState = { phase: 'loading' } | { phase: 'open'; session: OpenSession } | { phase: 'blocked'; text: string; removableId: string | null };

async function closeSession(session: OpenSession): Promise<void> {
  session.sync?.stop();
  syncSessionsByEngine.delete(session.engine);
  session.engine.stop();
  await session.storage.close().catch((error: unknown) => traceFailure('workspace:closeFailed', error));
}

// A local workspace's copy is complete once its store opened: the reload
// guard (and the entry screen) read "ready" from the catalog.
async function markReady({ id, record }: ActiveWorkspace): Promise<void> {
  if (record.vault?.remote !== undefined || memberAccountOf(record) !== null || record.initialization?.state === 'ready') return;
  await updateWorkspaceCatalog((catalog) => withReadyEntry(catalog, id));
}

async function openSession(active: ActiveWorkspace, environment: WorkspaceStorageEnvironment, onModeChange: () => void): Promise<OpenSession> {
  // From here on the engine's steps are traced; the alive beat has done its job.
  stopBootAliveTimer();
  // An entry that lost its vault gets it back from its copy's own record first, and opens as that says.
  if (hasLostVault(active.record) && (await mendLostVault(active.id, environment.backend))) {
    const record = workspaceEntry(readWorkspaceCatalog(), active.id);
    if (record !== undefined) active = { id: active.id, bound: memberAccountOf(record) !== null, record };
  }
  const storage = await openWorkspaceStorage(active.id, undefined, environment);
  let engine: WorkspaceEngine | null = null;
  try {
    const journal = openWriteJournal(active.id);
    const readOnly = workspaceReadOnly(active.record, sessionAccount().signedInAccountId());
    engine = await createLocalEngine(active.id, flatStoreOf(storage), new Tables(), true, journal, readOnly);
    await markReady(active);
    await engine.start();
  } catch (error) {
    engine?.stop();
    await storage.close().catch((closeError: unknown) => traceFailure('workspace:closeFailed', closeError));
    throw error;
  }
  traceBootStep('workspace:opened', { readOnly: engine.readOnly });
  const store = flatStoreOf(storage);
  const { mode } = await store.readMetadata();
  let sync: SyncSession | null = null;
  // A copy made as synced whose publication has not begun yet gets its session too: it begins it.
  if (mode !== 'local' || isUnpublishedSyncDraft(active.record)) {
    sync = new SyncSession({ workspaceId: active.id, store, engine, account: sessionAccount(), onModeChange });
    syncSessionsByEngine.set(engine, sync);
    await sync.start().catch((error: unknown) => traceFailure('sync:startFailed', error));
  }
  // Opening a copy this page has just downloaded completes the attach of this device.
  if (takeFinishedAttach(active.id)) {
    const accountId = memberAccountOf(active.record);
    if (accountId !== null) void attachFinished(accountId);
  }
  return { id: active.id, entry: active.record, storage, engine, mode, sync };
}

// The catalog's active workspace; a catalog that cannot be read has none.
function readActive(): ActiveWorkspace | null {
  try {
    return activeWorkspaceRecord();
  } catch (error) {
    traceFailure('workspace:catalogUnreadable', error);
    return null;
  }
}

export interface SyncProviderProps {
  children: ReactNode;
  /** Where workspace storage is opened; the real catalog on the host's databases by default. */
  environment?: WorkspaceStorageEnvironment;
}

export function SyncProvider({ children, environment }: SyncProviderProps) {
  const storageEnvironment = useMemo(() => environment ?? catalogWorkspaceStorage(), [environment]);
  const [state, setState] = useState<SessionState>({ phase: 'loading' });
  // Raised to open the catalog's active workspace again (after a switch).
  const [generation, setGeneration] = useState(0);
  const currentId = useRef<string | null>(null);
  // The switch waiting for the opening it asked for.
  const switchSettled = useRef<((failure: string | null) => void) | null>(null);
  const mounted = useRef(true);

  // A provider that goes (the gate showing the entry screen after a sign-out
  // or an account change) ends the switch waiting on it: no later opening
  // would ever answer it.
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      switchSettled.current?.(SWITCH_CUT_SHORT);
      switchSettled.current = null;
    };
  }, []);

  useEffect(() => {
    let live = true;
    let session: OpenSession | null = null;
    const settleSwitch = (failure: string | null) => {
      switchSettled.current?.(failure);
      switchSettled.current = null;
    };
    const active = readActive();
    if (active === null) {
      currentId.current = null;
      signalEntryScreen();
      openEntryScreen();
      settleSwitch(syncErrorText(new WorkspaceError('workspace_not_found')));
      return () => {
        live = false;
      };
    }
    currentId.current = active.id;
    // Before the copy opens: its background worker stops, and none starts while the session has it.
    const release = holdCopy(active.id);
    let opening: Promise<unknown> | null = null;
    setState({ phase: 'loading' });
    // The views follow the copy's mode and catalog entry once the session changed them.
    const followMode = () => {
      const current = session;
      if (!live || current === null) return;
      void flatStoreOf(current.storage)
        .readMetadata()
        .then(({ mode }) => {
          let entry = current.entry;
          try {
            entry = workspaceEntry(readWorkspaceCatalog(), current.id) ?? entry;
          } catch {
            // The entry read at opening still holds.
          }
          if (!live || session !== current) return;
          const next = { ...current, mode, entry };
          session = next;
          current.engine.setReadOnly(workspaceReadOnly(entry, sessionAccount().signedInAccountId()));
          setState({ phase: 'open', session: next });
        })
        .catch((error: unknown) => traceFailure('workspace:modeReadFailed', error));
    };
    opening = openSession(active, storageEnvironment, followMode).then(
      (opened) => {
        opening = null;
        if (!live) {
          void closeSession(opened).finally(release);
          return;
        }
        session = opened;
        signalEntryScreen();
        setState({ phase: 'open', session: opened });
        settleSwitch(null);
      },
      (error: unknown) => {
        opening = null;
        traceFailure('workspace:openFailed', error);
        if (!live) {
          release();
          return;
        }
        const local = active.record.vault?.remote === undefined && memberAccountOf(active.record) === null;
        const text = syncErrorText(error, { local });
        signalEntryScreen();
        // A synced copy is repaired by downloading it again from the entry screen.
        setState({ phase: 'blocked', text, removableId: local && isUnusableCopy(error) ? active.id : null });
        settleSwitch(text);
      },
    );
    return () => {
      live = false;
      // The hold goes once the copy is closed; an opening still under way lets go when it has ended.
      if (session !== null) void closeSession(session).finally(release);
      else if (opening === null) release();
    };
  }, [generation, storageEnvironment]);

  // The page's switcher while the provider lives. The guards ran already, in
  // openWorkspace; the switch itself is the catalog's active workspace (and
  // this account's entry choice) and a fresh opening.
  useEffect(
    () =>
      registerWorkspaceSwitcher({
        currentId: () => currentId.current,
        async switchTo(workspaceId) {
          if (!mounted.current) throw new Error(SWITCH_CUT_SHORT);
          const entry = workspaceEntry(readWorkspaceCatalog(), workspaceId);
          if (entry?.vault == null || entry.deletion != null) throw new Error(syncErrorText(new WorkspaceError('workspace_not_found')));
          const accountId = sessionAccount().signedInAccountId();
          await updateWorkspaceCatalog((catalog) => {
            const current = workspaceEntry(catalog, workspaceId);
            if (current === undefined) throw new Error(syncErrorText(new WorkspaceError('workspace_not_found')));
            const workspaces = { ...catalog.workspaces, [workspaceId]: { ...current, lastUsedAt: now() } };
            return withEntryChoice({ ...catalog, active: workspaceId, workspaces }, accountId, workspaceId);
          });
          // Gone while the catalog was written: the next session opens the workspace chosen.
          if (!mounted.current) throw new Error(SWITCH_CUT_SHORT);
          const settled = new Promise<string | null>((resolve) => (switchSettled.current = resolve));
          setGeneration((value) => value + 1);
          const failure = await settled;
          if (failure !== null) throw new Error(failure);
        },
      }),
    [],
  );

  const open = state.phase === 'open' ? state.session : null;

  // While a workspace is open: other windows' session changes, and the
  // read-only rule again whenever the account changes.
  useEffect(() => {
    if (open === null) return;
    const stopWatch = sessionAccount().watchAuthStorage();
    const recheck = () => {
      let entry = open.entry;
      try {
        entry = workspaceEntry(readWorkspaceCatalog(), open.id) ?? entry;
      } catch {
        // The binding read at opening still holds.
      }
      open.engine.setReadOnly(workspaceReadOnly(entry, sessionAccount().signedInAccountId()));
      open.sync?.refresh().catch((error: unknown) => traceFailure('sync:refreshFailed', error));
    };
    window.addEventListener(AUTH_CHANGED_EVENT, recheck);
    return () => {
      window.removeEventListener(AUTH_CHANGED_EVENT, recheck);
      stopWatch();
    };
  }, [open]);

  const value = useMemo<SyncContextValue | null>(() => {
    if (open === null) return null;
    return {
      workspaceId: open.id,
      name: open.entry.name ?? '',
      root: open.engine.root,
      engine: open.engine,
      mode: open.mode,
      // A copy still being published has its member already, but no vault yet.
      bound: open.mode === 'bound' && memberAccountOf(open.entry) !== null,
      signIn: openEntryScreen,
      async deleteWorkspace() {
        await closeSession(open);
        await removeWorkspaceCopy(open.id);
        openEntryScreen();
      },
    };
  }, [open]);

  if (state.phase === 'blocked') return <BlockedWorkspace text={state.text} removableId={state.removableId} onChoose={openEntryScreen} />;
  if (value === null) {
    return (
      <main className="workspace-status" aria-busy="true">
        <p role="status">Opening your workspace…</p>
      </main>
    );
  }
  return <SyncContext.Provider value={value}>{children}</SyncContext.Provider>;
}
