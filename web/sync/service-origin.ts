// The service origin, a build setting: one https origin without a path for API
// calls, sign-in pages and site links alike. Every request path is appended to it.

import { SERVICE_ORIGIN } from '../build-settings';

export const API_URL: string = SERVICE_ORIGIN;
export const AUTH_URL: string = SERVICE_ORIGIN;
export const SITE_URL: string = SERVICE_ORIGIN;

/** The address with the query parameter `origin` saying which client sent the user there. */
export function withOrigin(address: string, desktop = true): string {
  const hashAt = address.indexOf('#');
  const base = hashAt === -1 ? address : address.slice(0, hashAt);
  const fragment = hashAt === -1 ? '' : address.slice(hashAt);
  const separator = base.includes('?') ? '&' : '?';
  return `${base}${separator}origin=${desktop ? 'desktop' : 'web'}${fragment}`;
}

/** The absolute address of a page of the site. */
export function siteUrl(path: string): string {
  return SITE_URL + (path.startsWith('/') ? path : `/${path}`);
}
