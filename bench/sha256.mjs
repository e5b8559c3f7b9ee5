// SHA-256 throughput of the interface's hand-written incremental hasher
// against Node's crypto on the same bytes, in the same run.
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { transformWithOxc } from 'vite';

const SIZE = 16 * 1024 * 1024;
const CHUNK = 65_536;
const ROUNDS = 5;

// The hasher is a dependency-free module: transpile it as it stands.
const source = readFileSync(new URL('../web/lib/sha256.ts', import.meta.url), 'utf8');
const dir = mkdtempSync(join(tmpdir(), 'halvane-sha-'));
const file = join(dir, 'sha256.mjs');
writeFileSync(file, (await transformWithOxc(source, 'sha256.ts')).code);
const { Sha256Hasher } = await import(pathToFileURL(file).href);
rmSync(dir, { recursive: true, force: true });

const bytes = new Uint8Array(SIZE);
for (let i = 0; i < SIZE; i++) bytes[i] = (i * 2654435761) >>> 24;

function time(hash) {
  let best = Infinity;
  let digest = '';
  for (let round = 0; round < ROUNDS; round++) {
    const start = process.hrtime.bigint();
    digest = hash();
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6);
  }
  return { ms: best, digest };
}

const ours = time(() => {
  const hasher = new Sha256Hasher();
  for (let at = 0; at < SIZE; at += CHUNK) hasher.update(bytes.subarray(at, at + CHUNK));
  return hasher.digestHex();
});
const node = time(() => {
  const hasher = createHash('sha256');
  for (let at = 0; at < SIZE; at += CHUNK) hasher.update(bytes.subarray(at, at + CHUNK));
  return hasher.digest('hex');
});
if (ours.digest !== node.digest) throw new Error('the digests differ');
const mbps = (ms) => SIZE / (1024 * 1024) / (ms / 1000);
console.log(
  `sha256_16MiB  ${mbps(ours.ms).toFixed(0)} MB/s  baseline (node crypto) ${mbps(node.ms).toFixed(0)} MB/s  ratio ${(mbps(ours.ms) / mbps(node.ms)).toFixed(3)}`,
);
