// Process control.
// "plugin:process|restart" with {}: the host ends the program and starts it
// again, so the call may never be answered.

import { invoke } from './commands';

export async function relaunch(): Promise<void> {
  await invoke<null>('plugin:process|restart', {});
}
