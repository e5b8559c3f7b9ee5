// The keyboard shortcuts of the window: views register what a key does while
// they are mounted, and one listener runs the newest registration of the key
// pressed. Keys typed into a text field stay the field's own (its own undo,
// for one), so shortcuts never act there.

import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { createRegistry, type Registry } from '../lib/registry';

/** A key as "Ctrl+Shift+z": modifiers in the order Ctrl, Alt, Shift, then the key in lower case. */
export type Shortcut = string;
export type ShortcutHandler = (event: KeyboardEvent) => void;

export class Keymap {
  private readonly bindings = new Map<Shortcut, Registry<ShortcutHandler>>();

  register(shortcut: Shortcut, handler: ShortcutHandler): () => void {
    const key = shortcut.toLowerCase();
    let registry = this.bindings.get(key);
    if (registry === undefined) {
      registry = createRegistry<ShortcutHandler>();
      this.bindings.set(key, registry);
    }
    return registry.add(handler);
  }

  /** Runs the newest handler of the event's shortcut; answers whether one ran. */
  dispatch(event: KeyboardEvent): boolean {
    if (event.defaultPrevented || isTextField(event.target)) return false;
    const handler = this.bindings.get(shortcutOf(event))?.items().at(-1);
    if (handler === undefined) return false;
    event.preventDefault();
    handler(event);
    return true;
  }
}

export function shortcutOf(event: KeyboardEvent): Shortcut {
  const parts: string[] = [];
  if (event.ctrlKey || event.metaKey) parts.push('ctrl');
  if (event.altKey) parts.push('alt');
  if (event.shiftKey) parts.push('shift');
  parts.push(event.key.toLowerCase());
  return parts.join('+');
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(target.type);
}

const KeymapContext = createContext<Keymap | null>(null);

export function KeymapProvider({ children }: { children: ReactNode }) {
  const [keymap] = useState(() => new Keymap());
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => void keymap.dispatch(event);
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [keymap]);
  return <KeymapContext.Provider value={keymap}>{children}</KeymapContext.Provider>;
}

/** Binds the shortcut while the calling component is mounted. */
export function useShortcut(shortcut: Shortcut, handler: ShortcutHandler): void {
  const keymap = useContext(KeymapContext);
  if (keymap === null) throw new Error('useShortcut must be used within <KeymapProvider>');
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => keymap.register(shortcut, (event) => latest.current(event)), [keymap, shortcut]);
}
