// The native save dialog.
// "plugin:dialog|save" with {options: {defaultPath?: string, filters?: [{name: string, extensions: string[]}]}};
// answers the picked path as a string, or null when the user cancelled.

import { invoke } from './commands';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export async function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options });
}
