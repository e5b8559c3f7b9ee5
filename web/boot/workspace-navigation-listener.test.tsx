import { act, cleanup, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ToastHost } from '../frame';
import { CATALOG_KEY, registerWorkspaceSwitcher } from '../sync';
import {
  NAVIGATION_ERROR_EVENT,
  NAVIGATION_FALLBACK,
  NavigationErrorToast,
  VAULT_LINK_EVENT,
  WorkspaceNavigationListener,
} from './workspace-navigation-listener';

let switched: string[];
let errors: unknown[];
let failWith: unknown;
const onError = (event: Event) => errors.push((event as CustomEvent<unknown>).detail);
const cleanups: (() => void)[] = [];

beforeEach(() => {
  switched = [];
  errors = [];
  failWith = undefined;
  localStorage.clear();
  window.history.replaceState(null, '', '/index.html');
  window.addEventListener(NAVIGATION_ERROR_EVENT, onError);
  cleanups.push(
    registerWorkspaceSwitcher({
      currentId: () => 'w1',
      async switchTo(id) {
        switched.push(id);
        if (failWith !== undefined) throw failWith;
      },
    }),
  );
});
afterEach(() => {
  cleanup();
  window.removeEventListener(NAVIGATION_ERROR_EVENT, onError);
  for (const done of cleanups.splice(0)) done();
});

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
const link = (detail: unknown) => act(() => void window.dispatchEvent(new CustomEvent(VAULT_LINK_EVENT, { detail })));

describe('WorkspaceNavigationListener', () => {
  it.each<[string, () => Promise<void> | void, string[]]>([
    ['the `vault` parameter at mount', () => {}, ['w2']],
    ['a link to another workspace', () => link('w3'), ['w2', 'w3']],
    ['a link to the open one', () => link('w1'), ['w2']],
    ['a link whose detail is no text', () => link(7), ['w2']],
    [
      'the history’s back to another `vault`',
      () =>
        act(() => {
          window.history.replaceState(null, '', '/index.html?vault=w4');
          window.dispatchEvent(new PopStateEvent('popstate'));
        }),
      ['w2', 'w4'],
    ],
    [
      'another window changing the active workspace',
      () =>
        act(() => {
          localStorage.setItem(CATALOG_KEY, JSON.stringify({ version: 1, active: 'w5', workspaces: {} }));
          window.dispatchEvent(new StorageEvent('storage', { key: CATALOG_KEY }));
        }),
      ['w2', 'w5'],
    ],
  ])('follows %s', async (_case, then, expected) => {
    window.history.replaceState(null, '', '/index.html?vault=w2');
    render(<WorkspaceNavigationListener />);
    await settle();
    await then();
    await settle();
    expect(switched).toEqual(expected);
    expect(errors).toEqual([]);
  });

  it('follows a switcher the session registers beside it, after the listener rendered', async () => {
    for (const done of cleanups.splice(0)) done();
    // Sibling effects run in order: this one registers before the listener's own effects run.
    function Session() {
      useEffect(() => registerWorkspaceSwitcher({ currentId: () => 'w1', switchTo: async (id) => void switched.push(id) }), []);
      return null;
    }
    render(
      <>
        <Session />
        <WorkspaceNavigationListener />
      </>,
    );
    await link('w3');
    await settle();
    expect(switched).toEqual(['w3']);
  });

  it.each<[string, unknown, string]>([
    ['an error', new Error('Sign in to this workspace’s account to open it.'), 'Sign in to this workspace’s account to open it.'],
    ['a value that is not an error', 'refused', NAVIGATION_FALLBACK],
  ])('reports a switch failing with %s as the navigation error', async (_case, failure, detail) => {
    failWith = failure;
    render(<WorkspaceNavigationListener />);
    await link('w2');
    await settle();
    expect(errors).toEqual([detail]);
  });

  it('reports an unreadable catalog as its error text', async () => {
    render(<WorkspaceNavigationListener />);
    localStorage.setItem(CATALOG_KEY, '{not json');
    await act(() => void window.dispatchEvent(new StorageEvent('storage', { key: CATALOG_KEY })));
    expect(errors).toEqual(['CatalogCorrupt: The workspace list is damaged and could not be read. It has been kept as it was.']);
    expect(switched).toEqual([]);
  });
});

describe('NavigationErrorToast', () => {
  it.each([
    {
      name: 'a failed link',
      detail: 'The workspace is still opening. Please try again in a moment.',
      shown: 'The workspace is still opening. Please try again in a moment.',
    },
    { name: 'an error without a message', detail: '', shown: NAVIGATION_FALLBACK },
  ])('shows $name as a toast', async ({ detail, shown }) => {
    render(
      <>
        <NavigationErrorToast />
        <ToastHost />
      </>,
    );
    act(() => void window.dispatchEvent(new CustomEvent(NAVIGATION_ERROR_EVENT, { detail })));
    await settle();
    expect(screen.getByRole('status').textContent).toBe(shown);
  });
});
