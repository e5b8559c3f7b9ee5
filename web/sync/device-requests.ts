// The service's device actions, as the device list and the device-context
// report send them. Each caller hands in the bearer header of its moment
// (web/sync does not read the account); a refused reply becomes an error
// whose message is the service's first error, or the action's own sentence.
// Each request is small and gets the short deadline; one that does not answer
// in time fails with a sentence of its own.

import { apiFetch, requestWithin, SERVICE_REQUEST_TIMEOUT_MS } from './api-fetch';
import { firstErrorMessage, RPC_PATH, RpcClient, type RpcOptions, type RpcRequest } from './rpc-client';

/** One installation or browser profile signed in to the account, as `list_my_devices` lists it. */
export interface DeviceRow {
  id: string;
  installationHandle: string;
  label: string | null;
  /** "desktop", "mobile" or a browser client. */
  clientKind: string;
  osFamily: string;
  browserFamily: string | null;
  lastReportedAppVersion: string | null;
  lastConnectedAt: string | null;
  firstAuthenticatedAt: string | null;
  /** Null while the device is signed in. */
  revokedAt: string | null;
  /** Null when the live status is unknown. */
  online: boolean | null;
}

export const DEVICE_FIELDS = [
  'id',
  'installationHandle',
  'label',
  'clientKind',
  'osFamily',
  'browserFamily',
  'lastReportedAppVersion',
  'lastConnectedAt',
  'firstAuthenticatedAt',
  'revokedAt',
  'online',
] as const;

export const DEVICES_UNLOADED = 'Could not load devices.';
export const RENAME_FAILED = 'Could not rename this device.';
export const REVOKE_FAILED = 'Could not sign that device out.';
export const REVOKE_OTHERS_FAILED = 'Could not sign the other devices out.';
export const REVOKE_ALL_FAILED = 'Could not sign every device out.';
export const DEVICE_CONTEXT_FAILED = 'Could not report this device.';
export const DEVICES_TIMED_OUT = 'The service did not answer in time, so the device list could not be loaded. Nothing was changed; try again.';
export const DEVICE_ACTION_TIMED_OUT =
  'The service did not answer in time, so this page cannot tell whether that was done. The list shows what was last loaded; try again.';

export interface DeviceContext {
  osFamily: string;
  browserFamily: string | null;
  appVersion: string;
}

async function runDeviceAction(request: RpcRequest, options: RpcOptions, fallback: string, timedOut = DEVICE_ACTION_TIMED_OUT): Promise<unknown> {
  const reply = await requestWithin(apiFetch, SERVICE_REQUEST_TIMEOUT_MS, undefined, timedOut, (fetch) =>
    new RpcClient(RPC_PATH, fetch).run(request, options),
  );
  if (reply.success !== true) throw new Error(firstErrorMessage(reply.errors, fallback));
  return reply.data;
}

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

// A row the page can act on needs its id and handle; the other fields read as unknown when missing.
function deviceRow(value: unknown): DeviceRow | null {
  if (typeof value !== 'object' || value === null) return null;
  const row = value as Record<string, unknown>;
  if (typeof row.id !== 'string' || typeof row.installationHandle !== 'string') return null;
  return {
    id: row.id,
    installationHandle: row.installationHandle,
    label: text(row.label),
    clientKind: text(row.clientKind) ?? 'unknown',
    osFamily: text(row.osFamily) ?? 'unknown',
    browserFamily: text(row.browserFamily),
    lastReportedAppVersion: text(row.lastReportedAppVersion),
    lastConnectedAt: text(row.lastConnectedAt),
    firstAuthenticatedAt: text(row.firstAuthenticatedAt),
    revokedAt: text(row.revokedAt),
    online: typeof row.online === 'boolean' ? row.online : null,
  };
}

/** Every device of the account, revoked ones included. */
export async function listMyDevices(options: RpcOptions): Promise<DeviceRow[]> {
  const data = await runDeviceAction({ action: 'list_my_devices', fields: DEVICE_FIELDS }, options, DEVICES_UNLOADED, DEVICES_TIMED_OUT);
  if (!Array.isArray(data)) throw new Error(DEVICES_UNLOADED);
  return data.map(deviceRow).filter((row): row is DeviceRow => row !== null);
}

export async function renameDevice(deviceId: string, label: string, options: RpcOptions): Promise<void> {
  await runDeviceAction({ action: 'rename_device', identity: deviceId, input: { label }, fields: ['id'] }, options, RENAME_FAILED);
}

export async function revokeDevice(deviceId: string, options: RpcOptions): Promise<void> {
  await runDeviceAction({ action: 'revoke_device', identity: deviceId, fields: ['id'] }, options, REVOKE_FAILED);
}

export async function revokeOtherDevices(thisDeviceId: string, options: RpcOptions): Promise<void> {
  await runDeviceAction({ action: 'revoke_other_devices', input: { exceptDeviceId: thisDeviceId } }, options, REVOKE_OTHERS_FAILED);
}

export async function revokeAllDevices(options: RpcOptions): Promise<void> {
  await runDeviceAction({ action: 'revoke_all_devices' }, options, REVOKE_ALL_FAILED);
}

/** What this installation runs on and which version, for its own row. */
export async function reportDeviceContext(deviceId: string, context: DeviceContext, options: RpcOptions): Promise<void> {
  await runDeviceAction({ action: 'report_device_context', identity: deviceId, input: { ...context } }, options, DEVICE_CONTEXT_FAILED);
}

export const isThisDevice = (device: Pick<DeviceRow, 'installationHandle'>, handle: string): boolean => device.installationHandle === handle;

/** The header a device request carries. */
export const bearerOptions = (token: string): RpcOptions => ({ headers: { Authorization: `Bearer ${token}` } });
