// The settings section that exports the user's data: the rows this device
// holds for the open workspace, or, for a workspace bound to the signed-in
// account, the file the server prepares for that account. Either way the file
// is saved as a verified recovery copy, which the export notice then shows.

import { observer } from 'mobx-react-lite';
import { useRef, useState } from 'react';
import { signedInAccountId } from '../account';
import { useSync } from '../engine/sync-context';
import { buildLocalExport } from './local-export';
import { EXPORT_SAVE_FAILED, saveExportBlob } from './save-export';
import { fetchServerExport } from './server-export';
import './export-section.css';

const LOCAL_HINT = 'Saves everything this workspace holds on this device as one JSON file. A verified copy is kept in the app’s recovery folder.';
const SERVER_HINT = 'Saves the file the server prepares for your account as one JSON file. A verified copy is kept in the app’s recovery folder.';

export const ExportSection = observer(function ExportSection() {
  const { workspaceId, engine, bound } = useSync();
  const [busy, setBusy] = useState(false);
  // Seen by a second press at once, before the busy state has rendered.
  const running = useRef(false);
  const [error, setError] = useState<string | null>(null);
  // A bound workspace the signed-in account may edit is that account's: the
  // server holds all of it. Anything else exports what this device has.
  // (engine.readOnly is observed: it changes with the account.)
  const fromServer = bound && !engine.readOnly && signedInAccountId() !== null;

  const start = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      const result = fromServer ? await fetchServerExport() : await buildLocalExport(engine.storage, workspaceId);
      if (!result.ok) {
        setError(result.error);
        return;
      }
      await saveExportBlob(result.blob, result.filename).catch(() => setError(EXPORT_SAVE_FAILED));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <section className="export-section" aria-labelledby="settings-export-heading">
      <h4 id="settings-export-heading" className="export-section__heading">
        Export your data
      </h4>
      <p className="export-section__hint">{fromServer ? SERVER_HINT : LOCAL_HINT}</p>
      <div className="export-section__row">
        {/* aria-disabled, not disabled: the button keeps the keyboard focus while the export runs and after it. */}
        <button id="settings-export" type="button" className="button" aria-disabled={busy} aria-busy={busy} onClick={() => void start()}>
          {busy ? 'Exporting…' : 'Export'}
        </button>
      </div>
      {error !== null ? (
        <p id="settings-export-error" className="export-section__error" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
});
