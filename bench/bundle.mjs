// Node runs no TypeScript: a benchmark's module of web/testing/bench and what
// it imports, bundled into one file with the interface's own build settings.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { build } from 'vite';

/** Imports web/testing/bench/<name>.ts, bundled. */
export async function loadBenchModule(name) {
  const dir = mkdtempSync(join(tmpdir(), `halvane-${basename(name)}-`));
  try {
    await build({
      configFile: fileURLToPath(new URL('../web/vite.config.ts', import.meta.url)),
      logLevel: 'warn',
      publicDir: false,
      build: {
        outDir: dir,
        emptyOutDir: true,
        minify: false,
        lib: {
          entry: fileURLToPath(new URL(`../web/testing/bench/${name}.ts`, import.meta.url)),
          formats: ['es'],
          fileName: () => `${name}.mjs`,
        },
        rolldownOptions: { output: { codeSplitting: false } },
      },
    });
    return await import(pathToFileURL(join(dir, `${name}.mjs`)).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
