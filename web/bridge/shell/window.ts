// The main window's theme: "plugin:window|set_theme" with {value} "light",
// "dark" or null (follow the desktop again). The app root sets it around the
// bridge, as the shell's window plug-in is not one of the bridge's members.

import { invoke } from './commands';

export type WindowTheme = 'light' | 'dark' | null;

export async function setWindowTheme(value: WindowTheme): Promise<void> {
  await invoke<null>('plugin:window|set_theme', { value });
}
