// Types of the service stub (server.mjs) for the interface's unit tests.

export const DEFAULT_PORT: number;

export interface RecordedRequest {
  method: string;
  path: string;
  /** The route key ("POST /api/auth/password-attempts/:id/status"), or method and path when none matched. */
  route: string;
  /** For "POST /api/rpc/run": the action. */
  action?: string;
  query: Record<string, string>;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  body: unknown;
  /** When it arrived, in milliseconds since the epoch. */
  at: number;
  status?: number;
  dropped?: 'before' | 'after' | 'mid-body';
}

export interface FaultSpec {
  status?: number;
  body?: unknown;
  delayMs?: number;
  /** 'mid-body': the headers and half the body go out, then the connection is cut. */
  drop?: boolean | 'before' | 'after' | 'mid-body';
  times?: number;
  /** Only requests whose path parts (":name" in the route key) have these values. */
  params?: Record<string, string | number>;
}

export interface StubAccount {
  id: string;
  email: string;
  password: string;
  name: string | null;
  platformRole: string;
  confirmed: boolean;
  /** Whether a password sign-in needs the verification page. */
  requiresVerification: boolean;
  awaitingAttachFrom: 'desktop' | 'mobile' | 'web' | null;
  themeMode: string;
}

export interface StubDevice {
  id: string;
  accountId: string;
  installationHandle: string;
  label: string | null;
  clientKind: string;
  osFamily: string;
  browserFamily: string | null;
  lastReportedAppVersion: string | null;
  lastConnectedAt: string;
  firstAuthenticatedAt: string;
  revokedAt: string | null;
  online: boolean | null;
  familyId: string;
}

export interface StubVault {
  id: string;
  ownerId: string;
  incarnation: string;
  name: string;
  lastUsedAt: string | null;
}

export type TokenState = 'valid' | 'expired' | 'revoked' | 'unknown';

export interface RouteContext {
  url: URL;
  body: unknown;
  text: string;
  params: Record<string, string>;
  bearer: string | null;
  origin: string;
  requests: RecordedRequest[];
}
/** `bytes` go out unchanged (application/octet-stream unless `headers` say otherwise); `html` as a page; `body` as JSON text. */
export type RouteAnswer = { status: number; body?: unknown; html?: string; bytes?: Uint8Array | string; headers?: Record<string, string> };

export interface StubService {
  readonly origin: string;
  readonly requests: RecordedRequest[];
  requestsTo(key: string): RecordedRequest[];
  route(key: string, handler: (context: RouteContext) => RouteAnswer | Promise<RouteAnswer>): void;
  fault(key: string, spec: FaultSpec): void;
  clearFaults(): void;
  reset(): void;
  addAccount(options: Partial<StubAccount> & { email: string }): StubAccount;
  account(id: string): StubAccount | null;
  issueAccessToken(accountId: string, options?: { familyId?: string; lifeMs?: number }): { token: string; familyId: string; exp: number };
  tokenState(token: string): TokenState;
  signInBrowser(accountId: string): string;
  signOutBrowser(): void;
  verifyAttempt(attemptId: string): boolean;
  /** A one-time link token for the account; `identity` null names no address, a text another one. */
  issueMagicLink(email: string, options?: { lifeMs?: number; identity?: string | null }): string;
  devices(accountId: string): StubDevice[];
  family(familyId: string): { id: string; accountId: string; kind: string; revoked: boolean } | null;
  operationReply(operationId: string): Record<string, any> | null;
  /** Ends a family's tokens, refresh tokens and browser session; false when it was ended already. */
  revokeFamily(familyId: string): boolean;
  setTokenPlacement(placement: 'metadata' | 'data' | 'both' | 'none'): void;
  setAccessTokenLife(ms: number): void;
  setRelease(release: { clientKind: string; osFamily: string; channel?: string; version: string }): void;
  addVault(vault: { ownerId: string; name: string; id?: string; incarnation?: string; lastUsedAt?: string | null }): StubVault;
  vault(id: string): StubVault | null;
  /** What "GET /api/workspace-entry" answers from now on. */
  setWorkspaceEntry(answer: unknown): void;
  /** Another client's edit (the whole row) or delete in a vault: answers the vault's new sequence (vaults.mjs). */
  editVaultRow(vaultId: string, table: string, row: Record<string, unknown>): number;
  deleteVaultRow(vaultId: string, table: string, key: string): number;
  seedVaultRows(vaultId: string, table: string, rows: Record<string, unknown>[]): number;
  vaultFeed(vaultId: string): {
    seq: number;
    rows: Record<string, Record<string, unknown>>;
    revisions: Record<string, { table: string; key: string; revision: number; deleted: boolean }>;
  };
  /** The next catchup of the vault answers a whole snapshot. */
  resyncVault(vaultId: string): void;
  setVaultPageSize(vaultId: string, size: number): void;
  /**
   * How the next delivered operations are answered, one spec each
   * (vault-writes.mjs): a refusal code, a superseded or rejected outcome,
   * another id for the created row, a field of the essential part replaced.
   */
  answerVaultRuns(
    vaultId: string,
    ...specs: { code?: string; outcome?: 'superseded' | 'rejected'; reason?: string; mapTo?: string; essential?: Record<string, unknown> }[]
  ): void;
  /** The outcome the vault keeps for an operation id, or null. */
  vaultOutcome(vaultId: string, operationId: string): { essential: Record<string, unknown>; effects: unknown } | null;
  /** How many delivered operations changed rows, and the milliseconds spent handling deliveries. */
  vaultRunStats(vaultId: string): { applied: number; handlingMs: number };
  /** The rejection reports the vault received, in order. */
  vaultReports(vaultId: string): unknown[];
  /**
   * How the next publications ("POST /api/vaults") are answered, one spec
   * each (vault-publication.mjs): a refusal code, rows stored normalised,
   * CAS transitions in the effects.
   */
  answerPublications(
    ...specs: {
      code?: string;
      normalize?: { table: string; id: string; fields: Record<string, unknown> }[];
      casTransitions?: { table: string; key: string; field: string; before: string | null; after: string }[];
    }[]
  ): void;
  /** The vault a publication's operation id made, its result and the request, or null. */
  publishedVault(operationId: string): { vault: StubVault | null; result: Record<string, any>; request: Record<string, any> } | null;
  /** How many vaults publications made. */
  publicationCount(): number;
  /** Snapshot pages from this one on answer 503; null lets them through again. */
  stopVaultPagesAt(vaultId: string, page: number | null): void;
  /** The service forgets the vault's snapshot transfers: their pages answer 410. */
  forgetVaultTransfers(vaultId: string): void;
  close(): Promise<void>;
}

export function startService(options?: {
  port?: number;
  routes?: Record<string, (context: RouteContext) => RouteAnswer | Promise<RouteAnswer>>;
  onAnswer?: (request: RecordedRequest) => void;
}): Promise<StubService>;
