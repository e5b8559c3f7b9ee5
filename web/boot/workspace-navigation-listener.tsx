// Follows requests to open another workspace while a switcher is registered:
// a workspace link, the history's back and forward (the `vault` parameter),
// another window changing the catalog's active workspace, and the page shown
// again from the history.

import { useEffect, useState } from 'react';
import { showToast } from '../frame';
import { CATALOG_KEY, catalogSnapshot, currentWorkspaceSwitcher, openWorkspace, subscribeWorkspaceSwitcher } from '../sync';

export const VAULT_LINK_EVENT = 'kest:vault-link';
export const NAVIGATION_ERROR_EVENT = 'kest:vault-navigation-error';
export const NAVIGATION_FALLBACK = 'The selected workspace could not be opened. Your current workspace is still available.';

const reportError = (detail: string) => window.dispatchEvent(new CustomEvent(NAVIGATION_ERROR_EVENT, { detail }));

/** Opens the workspace when it is an id other than the open one; a failure becomes the navigation error. */
export function followWorkspace(workspaceId: unknown): void {
  const switcher = currentWorkspaceSwitcher();
  if (switcher === null || typeof workspaceId !== 'string' || workspaceId === switcher.currentId()) return;
  openWorkspace(workspaceId).catch((error: unknown) => reportError(error instanceof Error ? error.message : NAVIGATION_FALLBACK));
}

const vaultParameter = (): string | null => new URL(window.location.href).searchParams.get('vault');

function followCatalog(): void {
  let active: string | null;
  try {
    active = catalogSnapshot().active;
  } catch (error) {
    reportError(String(error));
    return;
  }
  followWorkspace(active);
}

export function WorkspaceNavigationListener() {
  const [registered, setRegistered] = useState(() => currentWorkspaceSwitcher() !== null);
  useEffect(() => {
    const follow = () => setRegistered(currentWorkspaceSwitcher() !== null);
    const unsubscribe = subscribeWorkspaceSwitcher(follow);
    // The session may have registered its switcher between the render and now.
    follow();
    return unsubscribe;
  }, []);

  useEffect(() => {
    if (!registered) return;
    const onLink = (event: Event) => followWorkspace((event as CustomEvent<unknown>).detail);
    const onPopState = () => followWorkspace(vaultParameter());
    const onStorage = (event: StorageEvent) => {
      if (event.key === CATALOG_KEY) followCatalog();
    };
    const onPageShow = (event: PageTransitionEvent) => {
      if (event.persisted) followCatalog();
    };
    window.addEventListener(VAULT_LINK_EVENT, onLink);
    window.addEventListener('popstate', onPopState);
    window.addEventListener('storage', onStorage);
    window.addEventListener('pageshow', onPageShow);
    followWorkspace(vaultParameter());
    return () => {
      window.removeEventListener(VAULT_LINK_EVENT, onLink);
      window.removeEventListener('popstate', onPopState);
      window.removeEventListener('storage', onStorage);
      window.removeEventListener('pageshow', onPageShow);
    };
  }, [registered]);

  return null;
}

/**
 * Tells the user that a workspace link, a step back or forward or another
 * window's choice could not be followed: the navigation error's message as a
 * toast, the general sentence when it carries none. Renders nothing.
 */
export function NavigationErrorToast() {
  useEffect(() => {
    const onError = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      showToast(typeof detail === 'string' && detail !== '' ? detail : NAVIGATION_FALLBACK);
    };
    window.addEventListener(NAVIGATION_ERROR_EVENT, onError);
    return () => window.removeEventListener(NAVIGATION_ERROR_EVENT, onError);
  }, []);
  return null;
}
