// Test builds only: the workspace entry screen mounted over the page, for the
// looks of its states before the app root shows it by itself. What it
// reported back is kept for the checks.
import { createRoot, type Root } from 'react-dom/client';
import { WorkspaceEntryScreen } from '../../boot/entry/workspace-entry-screen';

let mounted: { root: Root; element: HTMLElement } | null = null;
export const reported: string[] = [];

export function mountEntryScreen(initialError: string | null = null): void {
  unmountEntryScreen();
  const element = document.createElement('div');
  element.setAttribute('data-test-mount', 'entry-screen');
  element.style.cssText = 'position:fixed;inset:0;overflow:auto;z-index:10;';
  document.body.append(element);
  const root = createRoot(element);
  root.render(<WorkspaceEntryScreen initialError={initialError} onOpened={() => reported.push('opened')} />);
  mounted = { root, element };
}

export function unmountEntryScreen(): void {
  if (mounted === null) return;
  mounted.root.unmount();
  mounted.element.remove();
  mounted = null;
}
