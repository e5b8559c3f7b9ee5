// The settings of the open workspace, shown in place of the workspace's own
// view while the workspace stays open (its window icon keeps following it).
// For now one page, the general one, with the workspace logo.

import { useEffect, useRef, type ReactNode } from 'react';
import { LogoChooser } from './logo-chooser';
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
  /** Pages after the general one. */
  pages?: readonly SettingsPage[];
}

export function SettingsScreen({ onClose, generalSections }: SettingsScreenProps) {
  // Opened from a button that then hides: the keyboard's place moves here.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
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
      <section className="settings-screen__page" aria-labelledby="settings-general-heading">
        <h3 id="settings-general-heading" className="settings-screen__page-heading">
          General
        </h3>
        <LogoChooser />
        {generalSections}
      </section>
    </section>
  );
}
