// The offer to relaunch into an installed update, at the bottom right of the
// workspace screen, until it is dismissed or taken.

import { useState } from 'react';

export interface UpdateBannerProps {
  available: boolean;
  onRelaunch?: () => void | Promise<void>;
  message?: string;
  label?: string;
  /** Opened outside the window in place of relaunching. */
  href?: string;
}

export function UpdateBanner({
  available,
  onRelaunch,
  message = 'A new version is available.',
  label = 'Relaunch to update',
  href,
}: UpdateBannerProps) {
  const [dismissed, setDismissed] = useState(false);
  const [updating, setUpdating] = useState(false);
  if (!available || dismissed) return null;

  const relaunch = () => {
    setUpdating(true);
    // A relaunch that was held leaves the offer standing.
    void Promise.resolve()
      .then(onRelaunch)
      .catch(() => {})
      .finally(() => setUpdating(false));
  };

  return (
    <div className="update-banner" role="status">
      <p className="update-banner__message">{message}</p>
      <div className="update-banner__actions">
        {href !== undefined ? (
          <a className="button button--primary" href={href} target="_blank" rel="noreferrer">
            {label}
          </a>
        ) : (
          <button type="button" className="button button--primary" disabled={updating} onClick={relaunch}>
            {updating ? 'Updating…' : label}
          </button>
        )}
        <button type="button" className="button" onClick={() => setDismissed(true)}>
          Dismiss
        </button>
      </div>
    </div>
  );
}
