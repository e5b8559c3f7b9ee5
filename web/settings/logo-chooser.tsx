// The workspace logo, chosen among the eight: one radio per logo showing its
// picture, the current one checked. A choice is written through the engine
// at once; the window icon and the favicon follow the tables.

import { observer } from 'mobx-react-lite';
import { useState } from 'react';
import { useSync } from '../engine/sync-context';
import { syncErrorText } from '../sync';
import { LOGO_IDS, logoImage, type LogoId } from './logos';
import { logoEdit, useWorkspaceLogo } from './workspace-logo';

/** "logo-12" is "Logo 12": the accessible name of its radio. */
export const logoName = (id: LogoId): string => `Logo ${id.slice('logo-'.length)}`;

export const LogoChooser = observer(function LogoChooser() {
  const { engine, root } = useSync();
  const current = useWorkspaceLogo();
  const [error, setError] = useState<string | null>(null);
  const readOnly = engine.readOnly;

  const choose = (logo: LogoId) => {
    setError(null);
    engine.mutate(logoEdit(root, logo)).catch((failure: unknown) => {
      setError(`The logo could not be changed: ${syncErrorText(failure)}`);
    });
  };

  return (
    <fieldset className="logo-chooser" disabled={readOnly}>
      <legend className="logo-chooser__legend">Workspace logo</legend>
      <p className="logo-chooser__hint">Shown as the window’s icon while this workspace is open.</p>
      <div className="logo-chooser__options">
        {LOGO_IDS.map((id) => (
          <label key={id} className="logo-chooser__option">
            <input
              type="radio"
              className="logo-chooser__radio"
              name="workspace-logo"
              value={id}
              checked={current === id}
              onChange={() => choose(id)}
            />
            <img className="logo-chooser__image" src={logoImage(id)} alt="" width={40} height={40} />
            <span className="visually-hidden">{logoName(id)}</span>
          </label>
        ))}
      </div>
      {error !== null ? (
        <p className="logo-chooser__error" role="alert">
          {error}
        </p>
      ) : null}
    </fieldset>
  );
});
