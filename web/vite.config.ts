import { defineConfig } from 'vitest/config';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const webRoot = fileURLToPath(new URL('.', import.meta.url));

// The native build passes these; unit tests and plain `vite build` get the
// release defaults of cmake/BuildSettings.cmake.
const setting = (name: string, fallback: string) => JSON.stringify(process.env[name] ?? fallback);

// The version has one source, the project() line of CMakeLists.txt, which the
// native build passes as HALVANE_VERSION; without it, that line is read here.
function projectVersion(): string {
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  const version = /^project\(\s*\S+\s+VERSION\s+(\d+\.\d+\.\d+)\b/m.exec(cmake)?.[1];
  if (version === undefined) throw new Error('CMakeLists.txt names no project version (major.minor.patch)');
  return version;
}

export default defineConfig({
  root: webRoot,
  publicDir: 'public',
  base: '/',
  define: {
    'import.meta.env.HALVANE_SERVICE_ORIGIN': setting('HALVANE_SERVICE_ORIGIN', 'https://api.halvane.app'),
    'import.meta.env.HALVANE_DOWNLOAD_HOST': setting('HALVANE_DOWNLOAD_HOST', 'https://downloads.halvane.app'),
    'import.meta.env.HALVANE_TEST_BUILD': setting('HALVANE_TEST_BUILD', '0'),
    'import.meta.env.HALVANE_VERSION': JSON.stringify(process.env.HALVANE_VERSION ?? projectVersion()),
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
    // Several suites talk to the service stub over loopback; on a loaded
    // machine one can pass the default 5 s without anything being wrong.
    testTimeout: 15_000,
  },
});
