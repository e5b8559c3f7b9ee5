// The last line of defence: an error thrown while the tree renders replaces
// the whole tree with a screen that offers a reload. Work is saved as it is
// made, so the reload loses nothing.

import { Component, type ErrorInfo, type ReactNode } from 'react';
import { isErrorReportingRunning, reportRenderFailure } from '../settings';
import { traceFailure } from '../lib/boot-trace';

export function FatalErrorScreen({ onReload = () => window.location.reload() }: { onReload?: () => void }) {
  return (
    <main className="fatal-error">
      <div className="fatal-error__panel">
        <h1>Something went wrong</h1>
        <p>The app hit an error it could not recover from. Your work is saved as you go, so reloading will not lose it.</p>
        <button type="button" className="button button--primary" onClick={onReload}>
          Reload
        </button>
      </div>
    </main>
  );
}

export class TopLevelErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, _info: ErrorInfo): void {
    traceFailure('boot:renderFailed', error);
    // A running error-reporting client records the error itself.
    if (!isErrorReportingRunning()) reportRenderFailure();
  }

  override render(): ReactNode {
    return this.state.failed ? <FatalErrorScreen /> : this.props.children;
  }
}
