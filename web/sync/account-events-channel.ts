// The seam of the account events channel. The realtime socket and its topic
// `account_events:<accountId>` are not built yet, so nothing is heard and
// nothing is sent: starting and stopping do nothing. The channel, when it
// lands, calls `deliver` with each area the service announces.

import type { AccountEventArea } from './account-event-area';

export function startAccountEventsChannel(_deliver: (area: AccountEventArea) => void): void {}

export function stopAccountEventsChannel(): void {}
