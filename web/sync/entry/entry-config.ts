// The service's download links for the entry screen's "another device"
// section. Only links the window can hand to the browser are kept: a label to
// show and an http or https address (never javascript: or a file).

import { apiFetchWithTimeout, isAbortError, type ServiceFetch } from '../api-fetch';
import { isObject } from '../../lib/is-object';

export const ENTRY_CONFIG_PATH = '/api/workspace-entry';
export const CONFIG_UNREACHABLE = 'Download options could not be loaded. Retry when connected.';
export const CONFIG_INVALID = 'Download options are unavailable.';

export const DESKTOP_SYSTEMS = ['macos', 'windows', 'linux'] as const;
export type DesktopSystem = (typeof DESKTOP_SYSTEMS)[number];

export interface DownloadLink {
  label: string;
  url: string;
}

export interface WorkspaceEntryConfig {
  downloads: Record<DesktopSystem, DownloadLink[]>;
  mobile_downloads: DownloadLink[];
  [field: string]: unknown;
}

function isWebAddress(value: unknown): boolean {
  if (typeof value !== 'string') return false;
  try {
    const { protocol } = new URL(value);
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

function isLink(value: unknown): value is DownloadLink {
  return isObject(value) && typeof value.label === 'string' && value.label.trim() !== '' && isWebAddress(value.url);
}

const linkOf = (value: DownloadLink): DownloadLink => ({ label: value.label, url: value.url });

/** GET "/api/workspace-entry", checked, under the short deadline; rejects with the sentence to show. */
export async function fetchWorkspaceEntryConfig(fetchService: ServiceFetch = apiFetchWithTimeout()): Promise<WorkspaceEntryConfig> {
  let answer: unknown;
  try {
    const response = await fetchService(ENTRY_CONFIG_PATH, { method: 'GET', headers: { Accept: 'application/json' } });
    if (!response.ok) throw new Error(CONFIG_UNREACHABLE);
    // A body the deadline cut is no answer at all, not a wrong one.
    answer = await response.json().catch((error: unknown) => {
      if (isAbortError(error)) throw error;
      return undefined;
    });
  } catch (error) {
    throw new Error(CONFIG_UNREACHABLE, { cause: error });
  }
  if (!isObject(answer) || !isObject(answer.downloads)) throw new Error(CONFIG_INVALID);
  const { downloads } = answer;
  const lists = {} as Record<DesktopSystem, DownloadLink[]>;
  for (const system of DESKTOP_SYSTEMS) {
    const list = downloads[system];
    if (!Array.isArray(list) || !list.every(isLink)) throw new Error(CONFIG_INVALID);
    lists[system] = list.map(linkOf);
  }
  const mobile = Array.isArray(answer.mobile_downloads) ? answer.mobile_downloads.filter(isLink).map(linkOf) : [];
  return { ...answer, downloads: { ...downloads, ...lists }, mobile_downloads: mobile };
}
