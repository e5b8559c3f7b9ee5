// The account's pages of the settings screen, handed to it by the workspace
// screen (web/settings sits below this folder and cannot import it).

import type { SettingsPage } from '../settings';
import { AccountProfileSection } from './account-page/account-profile-section';
import { DevicesSettingsPage } from './devices/devices-page';

export const accountSettingsPages: readonly SettingsPage[] = [
  { id: 'account', label: 'Account', render: () => <AccountProfileSection /> },
  { id: 'devices', label: 'Devices', render: () => <DevicesSettingsPage /> },
];
