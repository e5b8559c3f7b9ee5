/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly HALVANE_SERVICE_ORIGIN: string;
  readonly HALVANE_DOWNLOAD_HOST: string;
  readonly HALVANE_TEST_BUILD: string;
  readonly HALVANE_VERSION: string;
}
