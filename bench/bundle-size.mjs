#!/usr/bin/env node
// Size of the built page: raw and brotli (quality 11, as the executable embeds it) bytes of every
// file in web/dist, the interface's total (scripts and style sheet) against the 200 KB brotli
// goal, and the total of everything embedded.
//
//   npm run build && node bench/bundle-size.mjs            sizes of web/dist
//   node bench/bundle-size.mjs --dist <dir>                sizes of another build
//   node bench/bundle-size.mjs --attribute [--top 40]      builds with source maps into a temporary
//       folder (web/dist is left alone) and splits each script's bytes by package and by module
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants as zlib } from 'node:zlib';
import { listFiles } from '../tools/context-gen/generate.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && argv[i + 1] !== undefined && !argv[i + 1].startsWith('--') ? argv[i + 1] : fallback;
};
const GOAL = 200 * 1024;

const brotli = (bytes) => brotliCompressSync(bytes, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11 } }).length;
const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const num = (n) => n.toLocaleString('en-US');

/** Raw and brotli size of each file of a build; the main script is the one index.html loads. */
function sizes(dist) {
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8');
  const main = html.match(/<script[^>]*src="\/([^"]+\.js)"/)?.[1];
  const rows = listFiles(dist)
    .filter((rel) => !rel.endsWith('.map'))
    .map((rel) => {
      const bytes = readFileSync(path.join(dist, rel));
      const kind = rel === main ? 'main script' : rel.endsWith('.js') ? 'on-demand chunk' : rel.endsWith('.css') ? 'style sheet' : 'page file';
      return { rel, kind, raw: bytes.length, brotli: brotli(bytes) };
    });
  return { rows, main };
}

function printSizes(dist) {
  const { rows } = sizes(dist);
  const width = Math.max(...rows.map((r) => r.rel.length), 24);
  const line = (name, raw, br, note = '') =>
    console.log(`  ${name.padEnd(width)}  raw ${num(raw).padStart(10)} B (${kb(raw).padStart(9)})   brotli ${num(br).padStart(8)} B (${kb(br).padStart(8)})${note}`);
  console.log(`Built page ${path.relative(process.cwd(), dist) || dist}:`);
  for (const r of rows) line(r.rel, r.raw, r.brotli, `   ${r.kind}`);
  const sum = (list) => list.reduce((a, r) => ({ raw: a.raw + r.raw, brotli: a.brotli + r.brotli }), { raw: 0, brotli: 0 });
  const ui = sum(rows.filter((r) => r.kind !== 'page file'));
  const all = sum(rows);
  line('interface (js + css)', ui.raw, ui.brotli, `   goal <= ${num(GOAL)} B brotli: ${ui.brotli <= GOAL ? 'met' : 'NOT met'}`);
  line('everything embedded', all.raw, all.brotli);
}

// --- attribution over the source maps -----------------------------------------------------------

const B64 = Object.fromEntries([...'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'].map((c, i) => [c, i]));
function vlq(segment) {
  const out = [];
  let value = 0;
  let shift = 0;
  for (const c of segment) {
    const digit = B64[c];
    value += (digit & 31) << shift;
    if (digit & 32) shift += 5;
    else {
      out.push(value & 1 ? -(value >>> 1) : value >>> 1);
      value = 0;
      shift = 0;
    }
  }
  return out;
}

/** Characters of generated code per source file of one script, from its source map. */
function attribute(file) {
  const code = readFileSync(file, 'utf8');
  const map = JSON.parse(readFileSync(`${file}.map`, 'utf8'));
  const lines = code.split('\n');
  const perSource = new Map();
  let source = 0;
  map.mappings.split(';').forEach((mapping, li) => {
    const line = lines[li] ?? '';
    if (!mapping) {
      perSource.set(-1, (perSource.get(-1) ?? 0) + line.length);
      return;
    }
    const segments = [];
    let column = 0;
    for (const s of mapping.split(',')) {
      const fields = vlq(s);
      column += fields[0];
      if (fields.length > 1) source += fields[1];
      segments.push([column, fields.length > 1 ? source : -1]);
    }
    if (segments[0][0] > 0) perSource.set(-1, (perSource.get(-1) ?? 0) + segments[0][0]);
    segments.forEach(([start, src], i) => {
      const end = i + 1 < segments.length ? segments[i + 1][0] : line.length;
      perSource.set(src, (perSource.get(src) ?? 0) + end - start);
    });
  });
  const named = new Map();
  for (const [src, n] of perSource) {
    const name = src < 0 ? '(bundler runtime, JSON and inlined text)' : path.relative(ROOT, path.resolve(path.dirname(file), map.sourceRoot ?? '', map.sources[src]));
    named.set(name, (named.get(name) ?? 0) + n);
  }
  return { total: code.length, named };
}

function packageOf(module) {
  const parts = module.split('node_modules/');
  if (parts.length === 1) return module.startsWith('(') ? module : `(own) ${module.split('/').slice(0, 2).join('/')}`;
  const last = parts[parts.length - 1].split('/');
  const name = last[0].startsWith('@') ? `${last[0]}/${last[1]}` : last[0];
  // A nested copy is named with the package that holds it: "x (in @heroui/button)".
  const holder = parts.length > 2 ? parts[parts.length - 2].split('/').filter(Boolean) : [];
  const owner = holder.length ? (holder[0].startsWith('@') ? `${holder[0]}/${holder[1]}` : holder[0]) : '';
  return owner ? `${name} (copy in ${owner})` : name;
}

function printAttribution(dist, top) {
  for (const rel of listFiles(dist).filter((r) => r.endsWith('.js'))) {
    const { total, named } = attribute(path.join(dist, rel));
    const packages = new Map();
    for (const [module, n] of named) packages.set(packageOf(module), (packages.get(packageOf(module)) ?? 0) + n);
    const show = (title, map) => {
      console.log(`  ${title}:`);
      for (const [name, n] of [...map].sort((a, b) => b[1] - a[1]).slice(0, top)) {
        console.log(`    ${num(n).padStart(9)}  ${((100 * n) / total).toFixed(1).padStart(5)} %  ${name}`);
      }
    };
    console.log(`\n${rel}: ${num(total)} characters of minified code`);
    show('by package', packages);
    if (total > 10_000) show('by module', named);
  }
}

const dist = path.resolve(option('dist', path.join(ROOT, 'web', 'dist')));
if (argv.includes('--attribute')) {
  const out = mkdtempSync(path.join(os.tmpdir(), 'pavo-bundle-'));
  try {
    execFileSync('npx', ['vite', 'build', '--config', 'web/vite.config.ts', '--outDir', out, '--emptyOutDir', '--sourcemap', '--logLevel', 'error'], { cwd: ROOT, stdio: 'inherit' });
    printSizes(out);
    printAttribution(out, Number(option('top', 40)));
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
} else {
  if (!statSync(dist, { throwIfNoEntry: false })) throw new Error(`${dist} does not exist: run npm run build first`);
  printSizes(dist);
}
