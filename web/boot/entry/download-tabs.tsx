// "Use Halvane on another device": a tab per desktop system with its links,
// then the mobile links. The tabs follow the tab pattern: only the selected one
// is in the tab order, and the arrow keys, Home and End move between them.

import { type KeyboardEvent, useRef } from 'react';
import { DESKTOP_SYSTEMS, type DesktopSystem, type DownloadLink, type WorkspaceEntryConfig } from '../../sync';

const TAB_LABELS: Record<DesktopSystem, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };

/** The tab shown first: the system this window runs on, as far as its platform name says. */
export function platformTab(platform: string): DesktopSystem {
  if (platform.includes('Win')) return 'windows';
  if (platform.includes('Linux')) return 'linux';
  return 'macos';
}

function DownloadIcon() {
  return (
    <svg className="entry-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path
        d="M8 1.5v8.2m0 0L4.8 6.5M8 9.7l3.2-3.2M2.5 11.5v2h11v-2"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.5"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}

function LinkList({ links }: { links: readonly DownloadLink[] }) {
  return (
    <div className="entry-downloads__links">
      {links.map((link) => (
        <a
          key={`${link.label} ${link.url}`}
          className="entry-button entry-button--secondary entry-downloads__link"
          href={link.url}
          target="_blank"
          rel="noreferrer"
        >
          <DownloadIcon />
          {link.label}
        </a>
      ))}
    </div>
  );
}

export interface DownloadTabsProps {
  tab: DesktopSystem;
  onTab: (tab: DesktopSystem) => void;
  config: WorkspaceEntryConfig | null;
  downloadError: string | null;
}

export function DownloadTabs({ tab, onTab, config, downloadError }: DownloadTabsProps) {
  const tabs = useRef(new Map<DesktopSystem, HTMLButtonElement>());

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const at = DESKTOP_SYSTEMS.indexOf(tab);
    const last = DESKTOP_SYSTEMS.length - 1;
    const target = { ArrowRight: at === last ? 0 : at + 1, ArrowLeft: at === 0 ? last : at - 1, Home: 0, End: last }[event.key];
    if (target === undefined) return;
    event.preventDefault();
    const next = DESKTOP_SYSTEMS[target]!;
    onTab(next);
    tabs.current.get(next)?.focus();
  }

  const links = config?.downloads[tab] ?? [];
  const mobile = config?.mobile_downloads ?? [];
  return (
    <section id="entry-downloads" className="entry-section" aria-labelledby="entry-downloads-title">
      <h2 id="entry-downloads-title" className="entry-section__title">
        Use Halvane on another device
      </h2>
      <div className="entry-tabs" role="tablist" aria-label="Desktop downloads" onKeyDown={onKeyDown}>
        {DESKTOP_SYSTEMS.map((system) => (
          <button
            key={system}
            id={`entry-tab-${system}`}
            ref={(element) => {
              if (element) tabs.current.set(system, element);
              else tabs.current.delete(system);
            }}
            type="button"
            role="tab"
            className="entry-tabs__tab"
            aria-selected={system === tab}
            aria-controls="entry-download-panel"
            tabIndex={system === tab ? 0 : -1}
            onClick={() => onTab(system)}
          >
            {TAB_LABELS[system]}
          </button>
        ))}
      </div>
      <div id="entry-download-panel" className="entry-downloads__panel" role="tabpanel" aria-labelledby={`entry-tab-${tab}`}>
        {links.length > 0 ? (
          <LinkList links={links} />
        ) : config !== null ? (
          <p className="entry-muted">No downloads for this system yet.</p>
        ) : (
          // Once loading failed, the line below says so instead.
          downloadError === null && <p className="entry-muted">Loading download links…</p>
        )}
      </div>
      {mobile.length > 0 && (
        <div className="entry-downloads__mobile">
          <h3 className="entry-downloads__subtitle">On your phone</h3>
          <LinkList links={mobile} />
        </div>
      )}
      {downloadError !== null && (
        <p className="entry-muted" role="status">
          {`${downloadError} Use Refresh to retry.`}
        </p>
      )}
    </section>
  );
}
