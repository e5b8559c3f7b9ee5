// The owners of every sync runner this page made (the open workspace's and
// the background workers'). A lease whose owner is not among them and that
// was last renewed before the page started can only be a run that ended
// without giving it back (a crash, a killed process, a reload): nobody will
// renew it, so waiting for it to run out would hold sync up for nothing.

import { LEASE_MS } from '../../store/network-lease';
import type { NetworkLease } from '../../store/workspace-meta';

const owners = new Set<string>();

/** When this page started, in milliseconds since the epoch. */
export const PAGE_STARTED_AT: number = Number.isFinite(globalThis.performance?.timeOrigin)
  ? Math.floor(globalThis.performance.timeOrigin)
  : Date.now();

/** Called for every runner as it is made: its leases are this page's. */
export function registerPageRunner(owner: string): void {
  owners.add(owner);
}

/** True when a runner of this page holds the owner id. */
export function isPageRunner(owner: string): boolean {
  return owners.has(owner);
}

/**
 * A lease no live worker will renew: renewed last before this page started
 * (a renewal sets `until` a lease's length ahead), by an owner not of this page.
 */
export function isAbandonedLease(lease: NetworkLease): boolean {
  return lease.until - LEASE_MS < PAGE_STARTED_AT && !isPageRunner(lease.owner);
}
