// The interface's own request hash (web/lib/wire-command-encoding.ts), so a
// drift between what the app encodes and what the stub hashes fails the
// round trip. Under vitest the TypeScript is imported as it is; under plain
// Node (e2e, `make demo`) it is bundled once into node_modules/.cache, keyed
// by the sources' content.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// Paths are made only under Node: a test environment may give this module another kind of address.
const pathOf = (relative) => fileURLToPath(new URL(relative, import.meta.url));

let loading = null;

/** Answers the module's `wireCommandDigest`. */
export function loadWireDigest() {
  loading ??= load();
  return loading;
}

async function load() {
  if (process.env.VITEST) return (await import('../../web/lib/wire-command-encoding.ts')).wireCommandDigest;
  const entry = pathOf('../../web/lib/wire-command-encoding.ts');
  const hash = createHash('sha256');
  for (const source of [entry, pathOf('../../web/lib/sha256.ts')]) hash.update(readFileSync(source));
  const file = join(pathOf('../../node_modules/.cache/halvane-stub/'), `wire-digest-${hash.digest('hex').slice(0, 16)}.mjs`);
  if (!existsSync(file)) await bundle(entry, file);
  return (await import(pathToFileURL(file).href)).wireCommandDigest;
}

async function bundle(entry, file) {
  const { build } = await import('vite');
  const dir = `${file}.${process.pid}.tmp`;
  try {
    await build({
      configFile: false,
      logLevel: 'warn',
      publicDir: false,
      build: {
        outDir: dir,
        emptyOutDir: true,
        minify: false,
        lib: { entry, formats: ['es'], fileName: () => 'wire-digest.mjs' },
        rolldownOptions: { output: { codeSplitting: false } },
      },
    });
    mkdirSync(dirname(file), { recursive: true });
    // A rename is atomic: stubs starting at once never read a half-written bundle.
    renameSync(join(dir, 'wire-digest.mjs'), file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
