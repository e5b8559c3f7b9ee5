// The device session's renewer: it turns a signed-in access token into a
// device session (a refresh token bound to this device), renews it at most
// once a week or when the token became unusable, and ends it. Every request
// is idempotent by its operation id, which is stored before the request goes
// out and reused until an outcome is recorded, so an answer lost on the way
// is fetched again rather than starting a second session. An epoch fences a
// run against cancels (sign-in, adoption, sign-out): after every await it
// checks it is still current and writes nothing once it is not.
//
// It works only through its dependencies, so it knows nothing of the
// credential store or the window; device-session.ts wires it for the desktop.

import { discardBody } from './discard-body';
import { type DeviceSessionRecord, hasRefreshToken, isDeviceSessionRefused, readDeviceSession } from './device-session-record';

/** A session renewed less than this long ago is not renewed again unless forced. */
export const RENEWAL_INTERVAL_MS = 604_800_000;

export const CREATE_PATH = '/api/auth/native-session';
export const RENEW_PATH = '/api/auth/native-session/renew';
export const REVOKE_PATH = '/api/auth/native-session/revoke';
export const REVOKE_SOURCE_PATH = '/api/auth/native-session/revoke-source';

const UNAUTHORIZED = 401;

/** The account to renew for. */
export interface RenewalAccount {
  accountId: string;
  accessToken: string;
}

export interface DeviceSessionRenewerDeps {
  /** The service origin without a trailing slash; a record of another origin is not this service's. */
  origin: string;
  storage: {
    get(): string | null;
    /** Writes the record's text, or removes it for null. */
    set(text: string | null): Promise<void>;
  };
  /** The signed-in account, read afresh on every call, or null when there is none to renew for. */
  account(): RenewalAccount | null;
  /** Makes a stored record the session in use. */
  publish(record: DeviceSessionRecord): Promise<void>;
  /** A POST of the body as JSON to the path, with a bearer header when a token is given. */
  request(path: string, body: unknown, bearerToken?: string): Promise<Response>;
  uuid(): string;
  now?: () => number;
}

const REPLY_TEXT_FIELDS = ['accessToken', 'refreshToken', 'refreshExpiresAt', 'deviceSessionFamilyId'] as const;

/** The reply of a create or renew when it is one for `accountId`, else null. */
function readReply(body: unknown, accountId: string): Record<string, unknown> | null {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return null;
  const reply = body as Record<string, unknown>;
  if (reply.accountId !== accountId) return null;
  return REPLY_TEXT_FIELDS.every((field) => typeof reply[field] === 'string') ? reply : null;
}

function hasOperationId(record: DeviceSessionRecord | null): record is DeviceSessionRecord & { operationId: string } {
  return typeof record?.operationId === 'string' && record.operationId !== '';
}

export class DeviceSessionRenewer {
  private running: Promise<void> | null = null;
  private runningEpoch = 0;
  private epoch = 0;

  constructor(private readonly deps: DeviceSessionRenewerDeps) {}

  /** Fences the running renewal (it stores and publishes nothing more) and answers it. */
  cancel(): Promise<void> {
    this.epoch += 1;
    return this.running ?? Promise.resolve();
  }

  /** Renews when due (or at once when forced). Concurrent callers share one run; it never rejects. */
  renew(force = false): Promise<void> {
    const running = this.running;
    if (running !== null) {
      if (this.runningEpoch === this.epoch) return running;
      // A fenced run (or a sign-out) still holds the slot: let it end, then renew
      // for the account of now, unless a cancel came meanwhile, which fences this
      // renewal as much as the run it waited for.
      const asked = this.epoch;
      return running.then(() => (this.epoch === asked ? this.renew(force) : undefined));
    }
    this.runningEpoch = this.epoch;
    const run: Promise<void> = this.run(force)
      // Network errors, time-outs and unreadable replies end a run without a word; the
      // record keeps its operation id, so the next trigger tries again.
      .catch(() => {})
      .finally(() => {
        if (this.running === run) this.running = null;
      });
    this.running = run;
    return run;
  }

  /**
   * Ends the device session: revokes the refresh token when the record is
   * this service's, else revokes the token's source session. The record is
   * removed whatever the service answers.
   */
  signOut(token?: string | null): Promise<void> {
    const ending = this.end(token ?? this.deps.account()?.accessToken ?? null);
    // The sign-out holds the slot until it has ended, and then moves the epoch:
    // a renewal asked for meanwhile waits for it and gives up, where it would
    // otherwise make a new session once the record is gone.
    const release = () => {
      this.epoch += 1;
      if (this.running === slot) this.running = null;
    };
    const slot: Promise<void> = ending.then(release, release);
    this.running = slot;
    this.runningEpoch = Number.NaN;
    // Settles once the slot is free, so a renewal asked for afterwards runs.
    return slot.then(() => ending);
  }

  private async end(bearer: string | null): Promise<void> {
    const { storage, origin, request } = this.deps;
    await this.cancel();
    const text = storage.get();
    const record = readDeviceSession(text);
    let removal: unknown = null;
    if (text !== null) {
      try {
        await storage.set(null);
      } catch (error) {
        // The service is told all the same; the failed removal is passed on afterwards.
        removal = error;
      }
    }
    try {
      if (hasRefreshToken(record) && record.origin === origin) {
        discardBody(await request(REVOKE_PATH, { refreshToken: record.refreshToken }));
      } else if (bearer !== null && bearer !== '') {
        discardBody(await request(REVOKE_SOURCE_PATH, {}, bearer));
      }
    } catch {
      // The session then lapses on the service's side.
    }
    if (removal !== null) throw removal;
  }

  private async run(force: boolean): Promise<void> {
    const { storage, origin, request, uuid } = this.deps;
    const epoch = this.epoch;
    const account = this.deps.account();
    if (account === null || epoch !== this.epoch) return;
    const stillCurrent = (expectedToken: string = account.accessToken): boolean => {
      if (this.epoch !== epoch) return false;
      const now = this.deps.account();
      return now !== null && now.accountId === account.accountId && now.accessToken === expectedToken;
    };

    let record = readDeviceSession(storage.get());
    if (record !== null && (record.accountId !== account.accountId || record.accessToken !== account.accessToken)) record = null;
    if (isDeviceSessionRefused(record, origin, account.accessToken)) return;

    const now = (this.deps.now ?? Date.now)();
    if (hasRefreshToken(record) && !hasOperationId(record) && !force && now - record.renewedAt < RENEWAL_INTERVAL_MS) return;

    if (!stillCurrent()) return;
    const intent: DeviceSessionRecord = {
      ...record,
      accountId: account.accountId,
      accessToken: account.accessToken,
      origin,
      renewedAt: record?.renewedAt ?? 0,
      operationId: hasOperationId(record) ? record.operationId : uuid(),
    };
    await storage.set(JSON.stringify(intent));
    if (!stillCurrent()) return;

    const operationId = intent.operationId!;
    const response = hasRefreshToken(record)
      ? await request(RENEW_PATH, { operationId, refreshToken: record.refreshToken })
      : await request(CREATE_PATH, { operationId }, account.accessToken);
    if (!stillCurrent()) return discardBody(response);

    if (response.status === UNAUTHORIZED) {
      discardBody(response);
      const refused: DeviceSessionRecord = { ...intent, refused: true };
      await storage.set(JSON.stringify(refused));
      if (!stillCurrent()) return;
      await this.deps.publish(refused);
      return;
    }
    // The intent keeps its operation id: the next run repeats this very request.
    if (!response.ok) return discardBody(response);

    const reply = readReply(await response.json(), account.accountId);
    if (reply === null || !stillCurrent()) return;
    const { operationId: _answered, ...fields } = reply;
    const established = { ...fields, origin, renewedAt: now } as DeviceSessionRecord;
    await storage.set(JSON.stringify(established));
    if (!stillCurrent(established.accessToken)) return;
    await this.deps.publish(established);
  }
}
