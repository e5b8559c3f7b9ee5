#!/usr/bin/env node
// Checks the import direction of the interface (web/), as docs/architecture.md
// states it: every layer imports only the layers below it, the subsystem
// folders reach each other only through their entry module (index.ts),
// production code never imports web/testing, and no module imports itself
// back through others. Test code (web/testing, *.test.ts) may import
// anything. Type-only imports count like any other: a circle of types is
// still a circle.
//
// Our own small reader rather than a dependency tool: the tools of the
// ecosystem parse TypeScript through the compiler's JavaScript API, which
// TypeScript 7 no longer ships, and their other parsers do not read TSX.

import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'web');
const SKIPPED_DIRS = new Set(['node_modules', 'dist-desktop', 'public']);
const SOURCE = /\.(ts|tsx)$/;

/** Subsystem folders: each reached from the others only through its index.ts. */
const SUBSYSTEMS = ['account', 'sync', 'export', 'frame', 'styles', 'onboarding', 'settings'];
const BELOW_SUBSYSTEMS = ['lib', 'bridge', 'engine', 'store', 'build-settings'];

/** What production code of each layer may import, besides its own folder. */
const MAY_IMPORT = {
  lib: [],
  bridge: ['lib'],
  engine: ['lib'],
  store: ['engine', 'lib', 'bridge'],
  ...Object.fromEntries(SUBSYSTEMS.map((folder) => [folder, BELOW_SUBSYSTEMS])),
  boot: BELOW_SUBSYSTEMS,
  'build-settings': [],
  main: ['boot', 'build-settings'],
};
/** Layers that may reach a subsystem folder's entry module. */
const REACHES_SUBSYSTEMS = new Set([...SUBSYSTEMS, 'boot']);
/** Outside web/, test code may reach the service stub only (unit tests run against it). */
const SERVICE_STUB = '../tests/service/';
/** The one production import of test code: the test build's page hooks, loaded on demand by the entry. */
const TEST_BUILD_HOOKS = { from: 'main.tsx', to: 'testing/page-hooks/test-hooks.ts' };

function sourceFiles(dir) {
  const files = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      if (!SKIPPED_DIRS.has(name)) files.push(...sourceFiles(path));
    } else if (SOURCE.test(name) && !name.endsWith('.d.ts')) {
      files.push(path);
    }
  }
  return files;
}

// Static imports and re-exports (`import … from`, `import '…'`, `export … from`)
// start a line; dynamic imports may stand anywhere.
const STATIC = /^\s*(?:import|export)\b[^;]*?\bfrom\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm;
const DYNAMIC = /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g;

function importsOf(text) {
  const found = [];
  for (const match of text.matchAll(STATIC)) found.push({ specifier: match[1] ?? match[2], dynamic: false });
  for (const match of text.matchAll(DYNAMIC)) found.push({ specifier: match[1], dynamic: true });
  return found;
}

// An asset import may carry Vite's query ("./logo.svg?raw"): the file is the path before it.
function resolveImport(from, specifier) {
  const base = resolve(dirname(from), specifier.replace(/\?.*$/, ''));
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, 'index.ts'), join(base, 'index.tsx')]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
}

const web = (path) => relative(ROOT, path).split('\\').join('/');
const isTestCode = (path) => path.startsWith('testing/') || /\.test\.tsx?$/.test(path);

function layerOf(path) {
  if (path === 'main.tsx') return 'main';
  if (path === 'build-settings.ts') return 'build-settings';
  const slash = path.indexOf('/');
  return slash === -1 ? null : path.slice(0, slash);
}

function violation(from, to, dynamic) {
  if (isTestCode(from)) return null;
  if (to.startsWith('testing/')) {
    if (from === TEST_BUILD_HOOKS.from && to === TEST_BUILD_HOOKS.to && dynamic) return null;
    return 'production code imports web/testing';
  }
  const source = layerOf(from);
  const target = layerOf(to);
  if (source === null) return `web/${from} is in no layer of the map`;
  if (target === null) return `web/${to} is in no layer of the map`;
  if (source === target) return null;
  if (SUBSYSTEMS.includes(target)) {
    if (!REACHES_SUBSYSTEMS.has(source)) return `${source} imports the subsystem folder ${target}`;
    return to === `${target}/index.ts` || to === `${target}/index.tsx` ? null : `reaches ${target} past its entry module (web/${target}/index.ts)`;
  }
  const allowed = MAY_IMPORT[source];
  if (allowed === undefined) return `${source} is in no layer of the map`;
  return allowed.includes(target) ? null : `${source} may not import ${target}`;
}

// Tarjan's strongly connected components; every component of more than one
// module (or a module importing itself) is a circle.
function circles(graph) {
  let next = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const found = [];
  const visit = (node) => {
    index.set(node, next);
    low.set(node, next);
    next += 1;
    stack.push(node);
    onStack.add(node);
    for (const target of graph.get(node) ?? []) {
      if (!index.has(target)) {
        visit(target);
        low.set(node, Math.min(low.get(node), low.get(target)));
      } else if (onStack.has(target)) {
        low.set(node, Math.min(low.get(node), index.get(target)));
      }
    }
    if (low.get(node) !== index.get(node)) return;
    const component = [];
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      component.push(member);
    } while (member !== node);
    if (component.length > 1 || (graph.get(node) ?? new Set()).has(node)) found.push(component.sort());
  };
  for (const node of graph.keys()) if (!index.has(node)) visit(node);
  return found;
}

const problems = [];
const graph = new Map();
const files = sourceFiles(ROOT);
for (const file of files) {
  const from = web(file);
  const targets = new Set();
  graph.set(from, targets);
  for (const { specifier, dynamic } of importsOf(readFileSync(file, 'utf8'))) {
    if (!specifier.startsWith('.')) continue;
    const resolved = resolveImport(file, specifier);
    if (resolved === null) {
      problems.push(`web/${from}: '${specifier}' names no module`);
      continue;
    }
    const to = web(resolved);
    if (to.startsWith('..')) {
      if (isTestCode(from) && to.startsWith(SERVICE_STUB)) continue;
      problems.push(`web/${from}: '${specifier}' reaches outside web/`);
      continue;
    }
    targets.add(to);
    const why = violation(from, to, dynamic);
    if (why !== null) problems.push(`web/${from} -> web/${to}: ${why}`);
  }
}
for (const component of circles(graph)) problems.push(`import circle: ${component.map((path) => `web/${path}`).join(', ')}`);

if (problems.length > 0) {
  for (const problem of problems) console.error(problem);
  console.error(`import check: ${problems.length} problems in ${files.length} modules (the map is in docs/architecture.md)`);
  process.exit(1);
}
console.log(`import check: ${files.length} modules follow the import direction, no circles`);
