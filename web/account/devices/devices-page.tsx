// The settings page "devices": every installation and browser profile signed
// in to the account, this one marked, each with its version and update hint,
// its live status and last connection; rename one, sign one out, sign out
// all others or all. Loads are numbered and only the newest answer shows;
// leaving the page drops every answer still in flight.

import { useCallback, useContext, useEffect, useRef, useState, type FormEvent } from 'react';
import { createPortal } from 'react-dom';
import { SyncContext } from '../../engine/sync-context';
import {
  bearerOptions,
  EntryDialog,
  isThisDevice,
  listMyDevices,
  onAccountEvent,
  openEntryScreen,
  renameDevice,
  revokeAllDevices,
  revokeDevice,
  revokeOtherDevices,
  type DeviceRow,
} from '../../sync';
import { signOutEndedSession } from '../account-switch';
import { credentialStore } from '../active-credential-store';
import { SESSION_EXPIRED } from '../account-page/delete-account';
import { useSignedInProfile } from '../account-page/signed-in-profile';
import { ensureInstallationHandle } from '../device-registration';
import { currentAccessToken } from '../stored-session';
import { deviceLabel, lastConnectedText } from './device-texts';
import { releaseStatus } from './device-versions';
import { fetchAvailableRelease } from './release-availability';
import '../account-page/account-page.css';

export const DEVICES_LEAD = 'Every browser profile and app install signed in to your account. Tabs of the same browser profile share one row.';
export const LOAD_FAILED = 'Could not load your devices.';
export const ACTION_FAILED = 'That could not be completed. Try again.';
/** The service keeps a device name of at most this many characters. */
export const DEVICE_NAME_MAX_LENGTH = 80;
export const NAME_LIMIT_TEXT = `A device name keeps up to ${DEVICE_NAME_MAX_LENGTH} characters.`;

type Scope = 'all' | 'others' | 'one';
interface Confirmation {
  scope: Scope;
  /** The row signed out, for the scope "one". */
  device?: DeviceRow;
}

const OTHERS_KEY = 'others';
const ALL_KEY = 'all';

const releaseKey = (device: DeviceRow): string => `${device.clientKind}\u0000${device.osFamily}`;
const messageOf = (error: unknown, fallback: string): string => (error instanceof Error && error.message !== '' ? error.message : fallback);

/** The device page for the signed-in account; it starts afresh whenever that account changes. */
export function DevicesSettingsPage() {
  const profile = useSignedInProfile(true);
  return profile === null ? <DevicesPlaceholder /> : <DevicesPage key={profile.id} />;
}

function DevicesPlaceholder() {
  const context = useContext(SyncContext);
  return (
    <section className="devices-page account-page__box" aria-labelledby="settings-devices-placeholder-heading">
      <h4 id="settings-devices-placeholder-heading" className="account-page__box-heading">
        Devices
      </h4>
      <p className="account-page__text">Sign in to see the devices signed in to your account.</p>
      <div className="account-page__row">
        <button type="button" className="button" onClick={() => (context === null ? openEntryScreen() : context.signIn())}>
          Sign in
        </button>
      </div>
    </section>
  );
}

export function DevicesPage() {
  const [rows, setRows] = useState<DeviceRow[] | null>(null);
  const [stale, setStale] = useState(false);
  // The last load reached the service and failed: the page offers to load again.
  const [loadFailed, setLoadFailed] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  // The editor closed: the keyboard goes back to its row's Rename.
  const renamed = useRef<string | null>(null);
  useEffect(() => {
    const closed = renamed.current;
    renamed.current = renaming;
    if (closed === null || renaming !== null) return;
    document.querySelector<HTMLElement>(`[data-device-id="${CSS.escape(closed)}"] .devices-page__rename`)?.focus();
  }, [renaming]);
  const [confirming, setConfirming] = useState<Confirmation | null>(null);
  const [releases, setReleases] = useState<ReadonlyMap<string, string | null>>(new Map());
  const loads = useRef(0);
  const live = useRef(true);
  const running = useRef(new Set<string>());
  // Pairs of client kind and platform asked about in this page's life.
  const asked = useRef(new Set<string>());
  const handle = useRef<string | null>(null);
  handle.current ??= ensureInstallationHandle(credentialStore());

  const askReleases = useCallback((devices: DeviceRow[]) => {
    for (const device of devices) {
      const key = releaseKey(device);
      if (asked.current.has(key)) continue;
      asked.current.add(key);
      void fetchAvailableRelease(device.clientKind, device.osFamily).then((release) => {
        if (!live.current) return;
        const version = release?.available === true ? release.version : null;
        setReleases((known) => new Map(known).set(key, version));
      });
    }
  }, []);

  const load = useCallback(async () => {
    const load = ++loads.current;
    const token = currentAccessToken();
    if (token === null) {
      setError(SESSION_EXPIRED);
      setStale(true);
      setLoadFailed(false);
      return;
    }
    try {
      const devices = await listMyDevices(bearerOptions(token));
      if (load !== loads.current || !live.current) return;
      setRows(devices);
      setStale(false);
      setLoadFailed(false);
      setError(null);
      askReleases(devices);
    } catch (failure) {
      if (load !== loads.current || !live.current) return;
      setRows((shown) => shown?.map((device) => ({ ...device, online: null })) ?? null);
      setStale(true);
      setLoadFailed(true);
      setError(messageOf(failure, LOAD_FAILED));
    }
  }, [askReleases]);

  useEffect(() => {
    live.current = true;
    void load();
    const unsubscribe = onAccountEvent((area) => {
      if (area === 'devices' || area === 'refresh') void load();
    });
    return () => {
      live.current = false;
      loads.current += 1;
      unsubscribe();
    };
  }, [load]);

  // One action at a time per key; the token of the moment; a reload after a
  // success. Answers whether the action was done.
  async function runAction(key: string, action: (token: string) => Promise<void>): Promise<boolean> {
    if (running.current.has(key)) return false;
    running.current.add(key);
    setBusy(new Set(running.current));
    setError(null);
    try {
      const token = currentAccessToken();
      if (token === null) {
        setError(SESSION_EXPIRED);
        return false;
      }
      await action(token);
      if (live.current) void load();
      return true;
    } catch (failure) {
      if (live.current) setError(messageOf(failure, ACTION_FAILED));
      return false;
    } finally {
      running.current.delete(key);
      if (live.current) setBusy(new Set(running.current));
    }
  }

  const shown = (rows ?? []).filter((device) => device.revokedAt === null);
  const thisDevice = shown.find((device) => isThisDevice(device, handle.current!)) ?? null;
  const now = Date.now();

  function confirm(): void {
    const chosen = confirming;
    setConfirming(null);
    if (chosen === null) return;
    // Once the service has signed this device out too, its session here ends
    // as the dialog promised: the credential cleared, the sign-in screen next.
    if (chosen.scope === 'all') {
      void runAction(ALL_KEY, async (token) => {
        await revokeAllDevices(bearerOptions(token));
        await signOutEndedSession();
      });
    } else if (chosen.scope === 'others') {
      if (thisDevice === null) return;
      const keep = thisDevice.id;
      void runAction(OTHERS_KEY, (token) => revokeOtherDevices(keep, bearerOptions(token)));
    } else if (chosen.device !== undefined) {
      const { id } = chosen.device;
      const mine = id === thisDevice?.id;
      void runAction(id, async (token) => {
        await revokeDevice(id, bearerOptions(token));
        if (mine) await signOutEndedSession();
      });
    }
  }

  return (
    <section className="devices-page" aria-busy={rows === null && !stale}>
      <p className="devices-page__lead">{DEVICES_LEAD}</p>
      {error !== null && (
        <p id="settings-devices-error" className="devices-page__error" role="alert">
          {error}
        </p>
      )}
      {rows === null && !stale && (
        <p className="account-page__status" role="status">
          Loading…
        </p>
      )}
      {loadFailed && (
        <div className="account-page__row">
          <button id="settings-devices-retry" type="button" className="button" onClick={() => void load()}>
            Try again
          </button>
        </div>
      )}
      {shown.length > 0 && (
        <ul className="row-list devices-page__list" aria-label="Devices">
          {shown.map((device) => {
            const mine = device.id === thisDevice?.id;
            const disabled = busy.has(device.id);
            const label = deviceLabel(device);
            const hint = releaseStatus(device.lastReportedAppVersion, releases.get(releaseKey(device)));
            return (
              <li key={device.id} className="row-list__row devices-page__row" data-device-id={device.id}>
                <div className="row-list__facts devices-page__facts">
                  <p className="devices-page__label">
                    {label}
                    {mine ? ' · This device' : ''}
                  </p>
                  <p className="devices-page__detail">
                    {device.lastReportedAppVersion === null ? 'Version unknown' : `Version ${device.lastReportedAppVersion}`}
                    {hint === 'available' ? ' · Update available' : hint === 'unknown' ? ' · Update status unknown' : ''}
                  </p>
                  <p className="devices-page__detail">
                    <span className={device.online === true ? 'devices-page__online' : undefined}>
                      {device.online === true ? 'Online now' : device.online === false ? 'Offline' : 'Live status unavailable'}
                    </span>
                    {' · '}
                    {lastConnectedText(device, now)}
                  </p>
                </div>
                <div className="devices-page__buttons">
                  <button
                    type="button"
                    className="button devices-page__rename"
                    aria-label={`Rename ${label}`}
                    disabled={disabled}
                    onClick={() => setRenaming(device.id)}
                  >
                    Rename
                  </button>
                  <button
                    type="button"
                    className="button devices-page__sign-out"
                    aria-label={`Sign out ${label}`}
                    disabled={disabled}
                    onClick={() => setConfirming({ scope: 'one', device })}
                  >
                    Sign out
                  </button>
                </div>
                {renaming === device.id && (
                  <RenameDeviceEditor
                    label={device.label ?? ''}
                    disabled={disabled}
                    onCancel={() => setRenaming(null)}
                    onSave={(text) => {
                      // The editor keeps the typed name until the service took it.
                      void runAction(device.id, (token) => renameDevice(device.id, text, bearerOptions(token))).then((done) => {
                        if (done && live.current) setRenaming((open) => (open === device.id ? null : open));
                      });
                    }}
                  />
                )}
              </li>
            );
          })}
        </ul>
      )}
      <div className="account-page__row">
        <button
          id="settings-devices-sign-out-others"
          type="button"
          className="button"
          disabled={thisDevice === null || busy.has(OTHERS_KEY)}
          onClick={() => setConfirming({ scope: 'others' })}
        >
          Sign out all other devices
        </button>
        <button
          id="settings-devices-sign-out-all"
          type="button"
          className="button"
          disabled={busy.has(ALL_KEY)}
          onClick={() => setConfirming({ scope: 'all' })}
        >
          Sign out all devices
        </button>
      </div>
      {confirming !== null &&
        createPortal(
          <SignOutDevicesDialog
            scope={confirming.scope}
            thisDevice={confirming.device !== undefined && confirming.device.id === thisDevice?.id}
            onCancel={() => setConfirming(null)}
            onConfirm={confirm}
          />,
          document.body,
        )}
    </section>
  );
}

export interface RenameDeviceEditorProps {
  label: string;
  disabled: boolean;
  onSave(label: string): void;
  onCancel(): void;
}

export function RenameDeviceEditor({ label, disabled, onSave, onCancel }: RenameDeviceEditorProps) {
  const [text, setText] = useState(label);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!disabled) onSave(text.trim());
  };
  const full = text.length >= DEVICE_NAME_MAX_LENGTH;
  return (
    <form className="devices-page__rename-form" onSubmit={submit}>
      <input
        className="devices-page__rename-input"
        type="text"
        aria-label="Device name"
        aria-describedby={full ? 'settings-devices-name-limit' : undefined}
        placeholder="Device name"
        autoFocus
        maxLength={DEVICE_NAME_MAX_LENGTH}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.stopPropagation();
            onCancel();
          }
        }}
      />
      <button type="submit" className="button button--primary" aria-disabled={disabled}>
        Save
      </button>
      <button type="button" className="button" onClick={onCancel}>
        Cancel
      </button>
      {full && (
        <p id="settings-devices-name-limit" className="devices-page__hint">
          {NAME_LIMIT_TEXT}
        </p>
      )}
    </form>
  );
}

const CONFIRMATIONS: Record<'all' | 'others' | 'thisDevice' | 'otherDevice', { heading: string; text: string }> = {
  all: {
    heading: 'Sign out every device?',
    text: 'This signs this browser out too. Any device that is offline keeps its own copy of your data until it reconnects; unsynced changes on a signed-out device can be lost.',
  },
  others: {
    heading: 'Sign out every other device?',
    text: 'Every device but this one is signed out. A device that is offline keeps its own copy of your data until it reconnects; unsynced changes there can be lost.',
  },
  thisDevice: {
    heading: 'Sign this browser out?',
    text: 'This signs this browser out and takes you to the sign-in screen. Any unsynced changes here can be lost.',
  },
  otherDevice: {
    heading: 'Sign this device out?',
    text: 'A device that is offline keeps its own copy of your data until it reconnects; unsynced changes there can be lost.',
  },
};

export interface SignOutDevicesDialogProps {
  scope: Scope;
  /** For the scope "one": whether the row is this installation. */
  thisDevice: boolean;
  onCancel(): void;
  onConfirm(): void;
}

export function SignOutDevicesDialog({ scope, thisDevice, onCancel, onConfirm }: SignOutDevicesDialogProps) {
  const { heading, text } = CONFIRMATIONS[scope === 'one' ? (thisDevice ? 'thisDevice' : 'otherDevice') : scope];
  return (
    <EntryDialog id="settings-devices-dialog" role="alertdialog" labelledBy="settings-devices-dialog-heading" busy={false} onClose={onCancel}>
      <h2 id="settings-devices-dialog-heading" className="entry-dialog__title">
        {heading}
      </h2>
      <p className="entry-dialog__text">{text}</p>
      <div className="entry-dialog__actions">
        <button id="settings-devices-dialog-cancel" type="button" className="entry-button entry-button--secondary" onClick={onCancel}>
          Cancel
        </button>
        <button id="settings-devices-dialog-confirm" type="button" className="entry-button entry-button--primary" onClick={onConfirm}>
          Sign out
        </button>
      </div>
    </EntryDialog>
  );
}
