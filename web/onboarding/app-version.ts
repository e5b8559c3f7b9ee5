import { APP_VERSION } from '../build-settings';

/**
 * The running app version: the version of the newest built-in release note.
 * This build has no release notes yet; the project version, which every
 * release note will carry at its head, stands for the newest. It is the
 * version the host reports too (one build setting for both halves).
 */
export const appVersion: string = APP_VERSION;
