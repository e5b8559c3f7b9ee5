// Deployment settings built into the interface; the native build passes the
// same values (see docs/build-settings.md).
export const SERVICE_ORIGIN: string = import.meta.env.HALVANE_SERVICE_ORIGIN;
export const DOWNLOAD_HOST: string = import.meta.env.HALVANE_DOWNLOAD_HOST;
/** The project version (major.minor.patch) of CMakeLists.txt. */
export const APP_VERSION: string = import.meta.env.HALVANE_VERSION;
export const TEST_BUILD: boolean = import.meta.env.HALVANE_TEST_BUILD === '1';
