// The workspace entry screen, as far as it goes yet: its heading and the
// error it was opened with. The full screen (choosing, creating, downloading
// a workspace, signing in and out) replaces this file.

export interface WorkspaceEntryScreenProps {
  /** Called once a workspace was opened from the screen. */
  onOpened: () => void;
  /** The error the screen opens with (a failed start-up decision). */
  initialError?: string | null;
}

export function WorkspaceEntryScreen({ initialError = null }: WorkspaceEntryScreenProps) {
  return (
    <main className="entry-screen">
      <h1 className="entry-screen__heading">Choose your workspace</h1>
      <p className="entry-screen__text">A workspace keeps your projects, actions, and notes together.</p>
      {initialError !== null ? (
        <p id="entry-error" className="entry-screen__error" role="alert">
          {initialError}
        </p>
      ) : null}
    </main>
  );
}
