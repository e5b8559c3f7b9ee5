#!/usr/bin/env node
// Writes the package kind into an executable's package-kind marker, in place:
//   node scripts/mark-package-kind.mjs <executable> <deb|rpm|appimage|none>
// The marker is "HALVANE-PACKAGE-KIND:" followed by the kind, NUL-padded to 64
// bytes (src/config/app_config.cpp); exactly one must be in the file.
import { readFileSync, writeFileSync } from 'node:fs';

const PREFIX = Buffer.from('HALVANE-PACKAGE-KIND:');
const MARKER_BYTES = 64;
const KINDS = new Set(['deb', 'rpm', 'appimage', 'none']);

export function markPackageKind(file, kind) {
  if (!KINDS.has(kind)) throw new Error(`unknown package kind "${kind}"`);
  const bytes = readFileSync(file);
  const at = bytes.indexOf(PREFIX);
  if (at < 0) throw new Error(`${file} has no package-kind marker`);
  if (bytes.indexOf(PREFIX, at + 1) >= 0) throw new Error(`${file} has more than one package-kind marker`);
  const slot = bytes.subarray(at + PREFIX.length, at + MARKER_BYTES);
  slot.fill(0);
  if (kind !== 'none') slot.write(kind, 'latin1');
  writeFileSync(file, bytes);
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [file, kind] = process.argv.slice(2);
  try {
    markPackageKind(file, kind);
  } catch (error) {
    console.error(`mark-package-kind: ${error.message}`);
    process.exit(1);
  }
}
