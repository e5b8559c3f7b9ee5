import { act, cleanup, render } from '@testing-library/react';
import { runInAction } from 'mobx';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Tables } from '../engine/tables';
import { sessionOf, tablesWith } from '../testing/unit/workspace-session';
import { AppIconFollower, windowIconCallsSettled } from './app-icon-follower';
import { recordedClientErrors } from './error-reporting';
import { logoImage } from './logos';

// The host's appIcon.set, answering each call only when the test says so.
const host = vi.hoisted(() => {
  const state = {
    calls: [] as string[],
    open: 0,
    mostOpen: 0,
    held: [] as { id: string; answer(failure?: string): void }[],
    holding: false,
    set(id: string): Promise<null> {
      state.calls.push(id);
      state.open += 1;
      state.mostOpen = Math.max(state.mostOpen, state.open);
      return new Promise<null>((resolve, reject) => {
        const answer = (failure?: string) => {
          state.open -= 1;
          if (failure === undefined) resolve(null);
          else reject(failure);
        };
        if (state.holding) state.held.push({ id, answer });
        else answer();
      });
    },
  };
  return state;
});
vi.mock('../bridge/desktop-bridge', () => ({ desktopBridge: async () => ({ appIcon: { set: (id: string) => host.set(id) } }) }));

// The page's own head (web/index.html), and two other kinds of page.
const PAGE_HEAD =
  '<meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0">' +
  '<link rel="icon" type="image/png" href="/favicon.png"><link rel="apple-touch-icon" href="/apple-touch-icon.png"><title>Halvane</title>';
const SHORTCUT_HEAD = '<link rel="shortcut icon" href="/favicon.ico"><title>Halvane</title>';
const NO_ICON_HEAD = '<link rel="apple-touch-icon" href="/apple-touch-icon.png"><title>Halvane</title>';

const SVG_TYPE = 'image/svg+xml';
const iconLinks = () => [...document.head.querySelectorAll('link')].filter((link) => /(^|\s)icon(\s|$)/i.test(link.rel));

const followerOn = (root: Tables) => {
  const Session = sessionOf(root);
  return render(
    <Session>
      <AppIconFollower />
    </Session>,
  );
};
const setLogo = (root: Tables, logo: string) => act(() => runInAction(() => root.table('user_settings').put('s', { id: 's', logo })));
// Lets the chain hand its next call to the host.
const turn = () => act(async () => await new Promise((resolve) => setTimeout(resolve, 0)));

beforeEach(() => {
  Object.assign(host, { calls: [], open: 0, mostOpen: 0, held: [], holding: false });
});

afterEach(async () => {
  host.holding = false;
  cleanup();
  for (const held of host.held.splice(0)) held.answer();
  await windowIconCallsSettled();
});

describe('AppIconFollower', () => {
  it.each([
    ["the page's own head", PAGE_HEAD, 1],
    ['a "shortcut icon" without type', SHORTCUT_HEAD, 1],
    ['no icon link', NO_ICON_HEAD, 0],
  ])('shows the logo in the icon links of %s and puts the head back as it was', async (_name, head, iconCount) => {
    document.head.innerHTML = head;
    const before = document.head.innerHTML;
    expect(iconLinks()).toHaveLength(iconCount);

    const root = tablesWith({ id: 's', logo: 'logo-8' });
    const view = followerOn(root);
    expect(iconLinks()).toHaveLength(1);
    expect(iconLinks().map((link) => [link.getAttribute('href'), link.getAttribute('type')])).toEqual([[logoImage('logo-8'), SVG_TYPE]]);
    expect(document.head.querySelector('link[rel="apple-touch-icon"]')?.getAttribute('href') ?? null).toBe(
      head.includes('apple-touch-icon') ? '/apple-touch-icon.png' : null,
    );

    setLogo(root, 'logo-12');
    expect(iconLinks()[0]?.getAttribute('href')).toBe(logoImage('logo-12'));

    view.unmount();
    expect(document.head.innerHTML).toBe(before);
    await windowIconCallsSettled();
    expect(host.calls).toEqual(['logo-8', 'logo-12', 'logo-5']);
  });

  it('hands the host every logo in order, one call at a time, and the default between two screens', async () => {
    document.head.innerHTML = PAGE_HEAD;
    host.holding = true;
    const first = tablesWith({ id: 's', logo: 'logo-8' });
    const view = followerOn(first);
    for (const logo of ['logo-4', 'logo-15', 'logo-7']) setLogo(first, logo);
    view.unmount();
    followerOn(tablesWith({ id: 's', logo: 'logo-6' }));
    expect(iconLinks()[0]?.getAttribute('href')).toBe(logoImage('logo-6'));

    // Answered one by one: each call reaches the host only after the one before it was answered.
    for (let answered = 0; answered < 6; answered++) {
      await turn();
      expect(host.open).toBe(1);
      host.held.shift()!.answer();
    }
    await windowIconCallsSettled();
    expect(host.calls).toEqual(['logo-8', 'logo-4', 'logo-15', 'logo-7', 'logo-5', 'logo-6']);
    expect(host.mostOpen).toBe(1);
  });

  it('reports a refused call, still makes the next, and changes the favicon whatever the host answers', async () => {
    document.head.innerHTML = PAGE_HEAD;
    host.holding = true;
    const root = tablesWith({ id: 's', logo: 'logo-10' });
    followerOn(root);
    setLogo(root, 'logo-4');
    expect(iconLinks()[0]?.getAttribute('href')).toBe(logoImage('logo-4'));

    await turn();
    host.held.shift()!.answer('the main window is not open');
    await turn();
    expect(host.calls).toEqual(['logo-10', 'logo-4']);
    host.held.shift()!.answer();
    await windowIconCallsSettled();
    expect(recordedClientErrors().at(-1)?.message).toBe('the main window is not open');
    expect(iconLinks()[0]?.getAttribute('href')).toBe(logoImage('logo-4'));
  });

  it('shows "logo-5" for a logo outside the eight', async () => {
    document.head.innerHTML = PAGE_HEAD;
    followerOn(tablesWith({ id: 's', logo: 'LOGO-8' }));
    expect(iconLinks()[0]?.getAttribute('href')).toBe(logoImage('logo-5'));
    await windowIconCallsSettled();
    expect(host.calls).toEqual(['logo-5']);
  });
});
