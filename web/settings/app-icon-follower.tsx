// While it is mounted (inside the workspace screen), the window's icon and
// the page's favicon show the open workspace's logo; when it goes, both
// return to the default and the page's icon links are put back as they were.

import { useLayoutEffect, useRef } from 'react';
import { desktopBridge } from '../bridge/desktop-bridge';
import { reportClientError } from './error-reporting';
import { DEFAULT_LOGO, logoImage } from './logos';
import { useWorkspaceLogo } from './workspace-logo';

const LOGO_TYPE = 'image/svg+xml';

// One chain for every follower of the page: a workspace switch unmounts one
// and mounts the next, and the host must get the old one's default before
// the new one's logo. Each call is awaited and its failure caught on its own.
let hostCalls: Promise<void> = Promise.resolve();

function queueWindowIcon(id: string): Promise<void> {
  hostCalls = hostCalls.then(async () => {
    try {
      const bridge = await desktopBridge();
      await bridge.appIcon.set(id);
    } catch (error) {
      reportClientError(error);
    }
  });
  return hostCalls;
}

/** Settles once every window-icon call queued so far has. */
export function windowIconCallsSettled(): Promise<void> {
  return hostCalls;
}

interface KeptLink {
  link: HTMLLinkElement;
  href: string | null;
  type: string | null;
}

/** The head's icon links, or one added when it has none, and how to put them back. */
class FaviconLinks {
  private readonly kept: KeptLink[];
  private readonly added: HTMLLinkElement | null;

  constructor(head: HTMLHeadElement) {
    const found = [...head.querySelectorAll('link')].filter(isIconLink);
    this.kept = found.map((link) => ({ link, href: link.getAttribute('href'), type: link.getAttribute('type') }));
    if (found.length > 0) {
      this.added = null;
      return;
    }
    this.added = head.ownerDocument.createElement('link');
    this.added.setAttribute('rel', 'icon');
    head.appendChild(this.added);
  }

  show(url: string): void {
    for (const link of this.links()) {
      link.setAttribute('href', url);
      link.setAttribute('type', LOGO_TYPE);
    }
  }

  restore(): void {
    this.added?.remove();
    for (const { link, href, type } of this.kept) {
      restoreAttribute(link, 'href', href);
      restoreAttribute(link, 'type', type);
    }
  }

  private links(): HTMLLinkElement[] {
    return this.added === null ? this.kept.map((kept) => kept.link) : [this.added];
  }
}

// "icon" among the rel keywords, which HTML compares without regard to ASCII
// case: "shortcut icon" is one, "apple-touch-icon" is not.
function isIconLink(link: HTMLLinkElement): boolean {
  return (link.getAttribute('rel') ?? '').split(/[\t\n\f\r ]+/).some((keyword) => keyword.toLowerCase() === 'icon');
}

function restoreAttribute(link: HTMLLinkElement, name: string, value: string | null): void {
  if (value === null) link.removeAttribute(name);
  else link.setAttribute(name, value);
}

/** Renders nothing; the window icon and the favicon follow the workspace logo while it is mounted. */
export function AppIconFollower(): null {
  const logo = useWorkspaceLogo();
  const favicon = useRef<FaviconLinks | null>(null);

  // Declared first, so the links are remembered before the first logo changes them.
  useLayoutEffect(() => {
    const links = new FaviconLinks(document.head);
    favicon.current = links;
    return () => {
      favicon.current = null;
      void queueWindowIcon(DEFAULT_LOGO);
      links.restore();
    };
  }, []);

  useLayoutEffect(() => {
    favicon.current?.show(logoImage(logo));
    void queueWindowIcon(logo);
  }, [logo]);

  return null;
}
