// Test builds only: what the end-to-end tests reach from page script. The
// entry imports this module only when the build is a test build.
import { desktopBridge } from '../bridge/desktop-bridge';

export const testHooks = { desktopBridge };

declare global {
  interface Window {
    __HALVANE_TEST__?: typeof testHooks;
  }
}

export function installTestHooks(): void {
  window.__HALVANE_TEST__ = testHooks;
}
