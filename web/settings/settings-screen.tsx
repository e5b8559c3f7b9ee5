// The settings of the open workspace, shown in place of the workspace's own
// view while the workspace stays open (its window icon keeps following it).
// The general page (the workspace logo, then the sections handed in) comes
// first; the pages handed in follow it, and the sync diagnostics, which are
// this folder's own, end the list. One page shows at a time.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { LogoChooser } from './logo-chooser';
import { SYNC_DIAGNOSTICS_PAGE_ID, SyncDiagnosticsPage } from './sync-diagnostics/sync-diagnostics-page';
import './settings-screen.css';

/** A page of the settings screen that a higher folder hands in. */
export interface SettingsPage {
  /** Stable id: the page's element ids derive from it. */
  id: string;
  label: string;
  render(): ReactNode;
}

export interface SettingsScreenProps {
  /** Back to the workspace's own view. */
  onClose(): void;
  /** Sections that end the general page, in the order given. */
  generalSections?: ReactNode;
  /** Pages after the general one, before the sync diagnostics. */
  pages?: readonly SettingsPage[];
  /** The page shown first (the general one when absent or not offered). */
  initialPage?: string;
}

export const GENERAL_PAGE_ID = 'general';

const NO_PAGES: readonly SettingsPage[] = [];

const SYNC_DIAGNOSTICS: SettingsPage = { id: SYNC_DIAGNOSTICS_PAGE_ID, label: 'Sync diagnostics', render: () => <SyncDiagnosticsPage /> };

export function SettingsScreen({ onClose, generalSections, pages = NO_PAGES, initialPage = GENERAL_PAGE_ID }: SettingsScreenProps) {
  // Opened from a button that then hides: the keyboard's place moves here.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
  const [chosen, setChosen] = useState(initialPage);
  const general: SettingsPage = {
    id: GENERAL_PAGE_ID,
    label: 'General',
    render: () => (
      <>
        <LogoChooser />
        {generalSections}
      </>
    ),
  };
  const all = [general, ...pages, SYNC_DIAGNOSTICS];
  // A page that is no longer handed in gives way to the general one.
  const shown = all.find((page) => page.id === chosen) ?? general;
  return (
    <section className="settings-screen" aria-labelledby="settings-heading">
      <header className="settings-screen__header">
        <h2 id="settings-heading" ref={heading} className="settings-screen__heading" tabIndex={-1}>
          Settings
        </h2>
        <button type="button" className="button settings-screen__back" onClick={onClose}>
          Back to workspace
        </button>
      </header>
      <div className="settings-screen__columns">
        <nav className="settings-screen__nav" aria-label="Settings pages">
          <ul className="settings-screen__pages">
            {all.map((page) => (
              <li key={page.id}>
                <button
                  id={`settings-nav-${page.id}`}
                  type="button"
                  className="settings-screen__page-link"
                  aria-current={page.id === shown.id ? 'page' : undefined}
                  aria-controls={`settings-page-${page.id}`}
                  onClick={() => setChosen(page.id)}
                >
                  {page.label}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        {/* Keyed by the page: a page starts afresh each time it is chosen. */}
        <section key={shown.id} id={`settings-page-${shown.id}`} className="settings-screen__page" aria-labelledby={`settings-${shown.id}-heading`}>
          <h3 id={`settings-${shown.id}-heading`} className="settings-screen__page-heading">
            {shown.label}
          </h3>
          {shown.render()}
        </section>
      </div>
    </section>
  );
}
