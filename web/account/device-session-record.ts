// The desktop device session's record, as the rest of the account session
// reads it: the JSON under `halvane.auth.nativeSession.v1` in the credential
// store. Pure: the readers of the store in use are in stored-session.ts, and
// the renewer (device-session-renewer.ts) is the record's one writer.

import { API_URL } from '../sync';

export interface DeviceSessionRecord {
  /** The service origin the session belongs to, without a trailing slash. */
  origin: string;
  accountId: string;
  /** The newest access token. */
  accessToken: string;
  /** Absent before the first successful creation. */
  refreshToken?: string;
  /** As the service sent it; stored, not interpreted. */
  refreshExpiresAt?: string;
  deviceSessionFamilyId?: string;
  /** Milliseconds since the epoch of the last successful renewal; 0 before the first. */
  renewedAt: number;
  /** A request whose outcome is not yet known; reused until it is. */
  operationId?: string;
  /** The service answered 401 for `accessToken`. */
  refused?: boolean;
  /** Other fields of the service's reply are kept as they came. */
  [field: string]: unknown;
}

/** The origin a record must name to count for this build's service. */
export const DEVICE_SESSION_ORIGIN = API_URL.replace(/\/+$/, '');

/** The record in a stored text, or null when the text is absent, not JSON or not a record. */
export function readDeviceSession(text: string | null): DeviceSessionRecord | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
    const record = value as Record<string, unknown>;
    const isRecord =
      typeof record.origin === 'string' &&
      typeof record.accountId === 'string' &&
      typeof record.accessToken === 'string' &&
      typeof record.renewedAt === 'number';
    return isRecord ? (record as DeviceSessionRecord) : null;
  } catch {
    return null;
  }
}

/** Whether the record has a refresh token to renew with. */
export function hasRefreshToken(record: DeviceSessionRecord | null): record is DeviceSessionRecord & { refreshToken: string } {
  return typeof record?.refreshToken === 'string' && record.refreshToken !== '';
}

/**
 * A record refuses a token when it holds that very token and either belongs to
 * another service origin or was refused by the service.
 */
export function isDeviceSessionRefused(record: DeviceSessionRecord | null, origin: string, token: string | null): boolean {
  if (record === null || token === null || record.accessToken !== token) return false;
  return record.origin !== origin || record.refused === true;
}
