// Between start-up and the app: the page's one start-up decision shows the
// workspace entry screen or the app, and later events move between the two.

import { useEffect, useState, type ReactNode } from 'react';
import { endSignOutHold, heldSignOut, signedInAccountId, VAULT_ACCOUNT_CHANGED_EVENT } from '../account';
import { recordStartupFailure } from '../settings';
import {
  catalogRestoredUntold,
  decideEntry,
  needsEntryScreen,
  OPEN_ENTRY_EVENT,
  readWorkspaceCatalog,
  signalEntryScreen,
  type WorkspaceCatalog,
} from '../sync';
import { entryErrorText } from './entry-error-text';
import { WorkspaceEntryScreen } from './entry/workspace-entry-screen';

type GateState = { view: 'loading' } | { view: 'entry'; initialError: string | null } | { view: 'app' };

const pending = (value: unknown): boolean => value !== undefined && value !== null;

/**
 * After a failed decision: the entry screen with the error when nothing is
 * active (an active id without its entry included) or the active workspace has a copy (or local navigation), and
 * nothing is being attached or deleted; otherwise the app, whose session
 * decides. A catalog that cannot be read leaves it to the app too.
 */
export function entryAfterFailure(catalog: WorkspaceCatalog): boolean {
  const workspaces = Object.values(catalog.workspaces);
  if (workspaces.some((entry) => pending(entry.attach) || pending(entry.deletion))) return false;
  // An active id the catalog has no entry for is no active workspace, as the
  // entry decision and the session read it.
  const active = catalog.active !== null && Object.hasOwn(catalog.workspaces, catalog.active) ? catalog.workspaces[catalog.active] : undefined;
  return active === undefined || active.vault != null || pending(active.localNavigation);
}

export function WorkspaceEntryGate({ children }: { children: ReactNode }) {
  const [state, setState] = useState<GateState>({ view: 'loading' });

  useEffect(() => {
    let mounted = true;
    const showEntry = (initialError: string | null = null) => {
      // Whatever route led here, a held sign-out has nothing left to wait for.
      endSignOutHold();
      signalEntryScreen();
      setState({ view: 'entry', initialError });
    };
    decideEntry().then(
      (entry) => {
        if (!mounted) return;
        // A list restored from the device's copy is shown first, with its sentence.
        if (entry || catalogRestoredUntold()) showEntry();
        else setState({ view: 'app' });
      },
      (error: unknown) => {
        if (!mounted) return;
        recordStartupFailure('workspace-entry-failed', 'entry');
        let catalog: WorkspaceCatalog | null = null;
        try {
          catalog = readWorkspaceCatalog();
        } catch {
          catalog = null;
        }
        if (catalog !== null && entryAfterFailure(catalog)) showEntry(entryErrorText(error));
        else setState({ view: 'app' });
      },
    );

    const onOpenEntry = () => showEntry();
    const onChange = () => {
      // A sign-out the switch guards refused keeps the workspace on screen until they agree.
      if (heldSignOut() !== null) return;
      try {
        if (needsEntryScreen(readWorkspaceCatalog(), signedInAccountId())) showEntry();
      } catch {
        // The next change looks again.
      }
    };
    window.addEventListener(OPEN_ENTRY_EVENT, onOpenEntry);
    window.addEventListener(VAULT_ACCOUNT_CHANGED_EVENT, onChange);
    window.addEventListener('storage', onChange);
    return () => {
      mounted = false;
      window.removeEventListener(OPEN_ENTRY_EVENT, onOpenEntry);
      window.removeEventListener(VAULT_ACCOUNT_CHANGED_EVENT, onChange);
      window.removeEventListener('storage', onChange);
    };
  }, []);

  if (state.view === 'loading') {
    return (
      <main className="gate-status" aria-busy="true">
        <p role="status">Checking your workspaces…</p>
      </main>
    );
  }
  if (state.view === 'entry') {
    return <WorkspaceEntryScreen initialError={state.initialError} onOpened={() => setState({ view: 'app' })} />;
  }
  return <>{children}</>;
}
