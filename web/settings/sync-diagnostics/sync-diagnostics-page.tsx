// The settings page "sync-diagnostics": what this device knows of the open
// workspace's sync, for someone finding out why it does not sync. The
// publication comes first since it is the one part a user may have to act
// on; the start-up steps, the longest, come last.

import { BootTraceSection } from './boot-trace-section';
import { PublicationSection } from './publication-section';
import { RejectedWritesSection } from './rejected-writes-section';
import './sync-diagnostics.css';

export const SYNC_DIAGNOSTICS_PAGE_ID = 'sync-diagnostics';

export function SyncDiagnosticsPage() {
  return (
    <div className="sync-diagnostics">
      <p className="sync-diagnostics__text">
        What this device knows of this workspace’s sync: its publication to an account, the writes the account refused, and the steps of the last two
        start-ups.
      </p>
      <PublicationSection />
      <RejectedWritesSection />
      <BootTraceSection />
    </div>
  );
}
