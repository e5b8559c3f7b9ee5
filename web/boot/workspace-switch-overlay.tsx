// Covers the window while a workspace switch runs. It is marked as the
// switch's own overlay, so the switch guards do not take it for a dialog.

import { observer } from 'mobx-react-lite';
import { isSwitchingWorkspace, SWITCH_OVERLAY_ATTRIBUTE } from '../sync';

export const WorkspaceSwitchOverlay = observer(function WorkspaceSwitchOverlay() {
  if (!isSwitchingWorkspace()) return null;
  return (
    <div className="switch-overlay" aria-busy="true" {...{ [SWITCH_OVERLAY_ATTRIBUTE]: '' }}>
      <div className="switch-overlay__panel">
        <span className="spinner" aria-hidden="true" />
        <p role="status" aria-live="polite">
          Saving drafts and opening workspace…
        </p>
      </div>
    </div>
  );
});
