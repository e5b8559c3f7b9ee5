// Onboarding, guides and release notes as the rest of the interface reaches
// them. For now: the running app version.
export { appVersion } from './app-version';
