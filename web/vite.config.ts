import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

const webRoot = fileURLToPath(new URL('.', import.meta.url));

// The native build passes these; unit tests and plain `vite build` get the
// release defaults of cmake/BuildSettings.cmake.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] ?? fallback);

export default defineConfig({
  root: webRoot,
  publicDir: 'public',
  base: '/',
  define: {
    'import.meta.env.HALVANE_SERVICE_ORIGIN': setting('HALVANE_SERVICE_ORIGIN', 'https://api.halvane.app'),
    'import.meta.env.HALVANE_DOWNLOAD_HOST': setting('HALVANE_DOWNLOAD_HOST', 'https://downloads.halvane.app'),
    'import.meta.env.HALVANE_TEST_BUILD': setting('HALVANE_TEST_BUILD', '0'),
  },
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    outDir: process.env.HALVANE_WEB_OUT ?? fileURLToPath(new URL('./dist-desktop', import.meta.url)),
    emptyOutDir: true,
    target: 'es2022',
    // No inline scripts or data: module URLs: the policy allows only 'self'.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    root: webRoot,
    environment: 'happy-dom',
    include: ['**/*.test.ts', '**/*.test.tsx'],
    exclude: ['dist-desktop/**', 'node_modules/**'],
  },
});
