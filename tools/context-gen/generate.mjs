#!/usr/bin/env node
// Generates the application context (a C++ source) from config/ and the web build output:
// configuration, window, brotli-compressed assets, script hashes, default icon, access list.
//
//   node tools/context-gen/generate.mjs --root <repo> --dist <web/dist> --out <file.cpp>
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const ICON_SIZE = 32;

export function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    if (!key.startsWith('--') || argv[i + 1] === undefined) throw new Error(`bad argument: ${key}`);
    args[key.slice(2)] = argv[i + 1];
  }
  for (const key of ['root', 'dist', 'out']) {
    if (!args[key]) throw new Error(`missing --${key}`);
  }
  return args;
}

function readJson(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`${file}: ${error.message}`);
  }
}

/** Every file below `dir`, as paths relative to it with "/" separators, sorted. */
export function listFiles(dir, prefix = '') {
  const out = [];
  for (const entry of readdirSync(path.join(dir, prefix), { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
    if (entry.isDirectory()) out.push(...listFiles(dir, rel));
    else if (entry.isFile()) out.push(rel);
  }
  return out.sort();
}

/** The embedded asset table: request path → raw bytes, from the web build output. */
export function collectAssets(dist) {
  const files = listFiles(dist);
  for (const required of ['index.html', 'pavo-mail-ui.json']) {
    if (!files.includes(required)) throw new Error(`${dist} lacks ${required}; run the web build first`);
  }
  return files.map((rel) => ({ key: `/${rel}`, raw: readFileSync(path.join(dist, rel)) }));
}

export function brotli(raw, text) {
  return zlib.brotliCompressSync(raw, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
      [zlib.constants.BROTLI_PARAM_MODE]: text ? zlib.constants.BROTLI_MODE_TEXT : zlib.constants.BROTLI_MODE_GENERIC,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
}

/** A script's hash in content-security-policy source form: 'sha256-<base64>'. */
export function cspHash(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

/** The 32×32 RGBA default window icon: a rounded tile, teal to violet, with a feather eye. */
export function iconPixels() {
  const px = Buffer.alloc(ICON_SIZE * ICON_SIZE * 4);
  const clamp = (v) => Math.max(0, Math.min(1, v));
  for (let y = 0; y < ICON_SIZE; y++) {
    for (let x = 0; x < ICON_SIZE; x++) {
      const cx = x + 0.5;
      const cy = y + 0.5;
      // Rounded square, radius 7, anti-aliased edge.
      const qx = Math.max(Math.abs(cx - 16) - 9, 0);
      const qy = Math.max(Math.abs(cy - 16) - 9, 0);
      const edge = Math.hypot(qx, qy) - 7;
      const alpha = clamp(0.5 - edge);
      const t = (cx + cy) / (2 * ICON_SIZE);
      let r = 20 + t * (120 - 20);
      let g = 160 + t * (70 - 160);
      let b = 170 + t * (220 - 170);
      // The eye: a gold ring around a deep blue centre.
      const d = Math.hypot(cx - 16, cy - 17);
      const ring = clamp(1 - Math.abs(d - 7) / 1.5);
      const core = clamp(4.5 - d);
      r = r * (1 - ring) + 245 * ring;
      g = g * (1 - ring) + 200 * ring;
      b = b * (1 - ring) + 80 * ring;
      r = r * (1 - core) + 25 * core;
      g = g * (1 - core) + 40 * core;
      b = b * (1 - core) + 120 * core;
      const i = (y * ICON_SIZE + x) * 4;
      px[i] = Math.round(r);
      px[i + 1] = Math.round(g);
      px[i + 2] = Math.round(b);
      px[i + 3] = Math.round(alpha * 255);
    }
  }
  return px;
}

/** Expands config/permissions.json into command → grants, keeping one grant per listing. */
export function accessList(permissions) {
  const access = new Map();
  for (const set of permissions.permissions) {
    for (const entry of set.commands) {
      const command = typeof entry === 'string' ? entry : entry.command;
      const scope = typeof entry === 'string' ? null : (entry.scope ?? null);
      if (scope !== null && !permissions.scopes?.[String(scope)]) throw new Error(`unknown scope ${scope} for ${command}`);
      const grant = { windows: permissions.windows, webviews: permissions.webviews ?? [], scope, local: permissions.local !== false };
      if (!access.has(command)) access.set(command, []);
      access.get(command).push(grant);
    }
  }
  const scopes = new Map();
  for (const [id, scope] of Object.entries(permissions.scopes ?? {})) {
    scopes.set(Number(id), {
      allow: (scope.allow ?? []).map((s) => s.path),
      deny: (scope.deny ?? []).map((s) => s.path),
    });
  }
  return { access, scopes };
}

// ---- C++ emission ----

/** Bytes as a C++ string literal (split over lines); only printable ASCII stays as is. */
export function cppBytes(bytes) {
  const lines = [];
  let line = '';
  for (const byte of bytes) {
    let piece;
    if (byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c && byte !== 0x3f) piece = String.fromCharCode(byte);
    else piece = `\\${byte.toString(8).padStart(3, '0')}`;
    line += piece;
    if (line.length >= 120) {
      lines.push(`"${line}"`);
      line = '';
    }
  }
  if (line.length || !lines.length) lines.push(`"${line}"`);
  return lines.join('\n    ');
}

const cppString = (text) => cppBytes(Buffer.from(text, 'utf8'));

function cppStringList(list) {
  return `{${list.map(cppString).join(', ')}}`;
}

export function generate({ root, dist }) {
  const config = readJson(path.join(root, 'config', 'app.json'));
  const permissions = readJson(path.join(root, 'config', 'permissions.json'));
  const scriptsDir = path.join(root, 'window_shell', 'scripts');
  const globalScripts = ['global-api.js', 'opener-api.js'].map((name) => readFileSync(path.join(scriptsDir, name)));
  const linkScript = readFileSync(path.join(scriptsDir, 'opener-links.js'));
  const hashes = [...globalScripts, linkScript].map(cspHash);
  const assets = collectAssets(dist);
  const icon = iconPixels();
  const { access, scopes } = accessList(permissions);

  const out = [];
  out.push('// Generated by tools/context-gen from config/ and the web build. Do not edit.');
  out.push('#include <cstdint>');
  out.push('#include <span>');
  out.push('#include <string_view>');
  out.push('');
  out.push('#include "app_context.hpp"');
  out.push('');
  out.push('namespace {');
  out.push('');
  assets.forEach((asset, i) => {
    const text = /\.(html|js|css|json|svg|txt)$/.test(asset.key);
    asset.brotli = brotli(asset.raw, text);
    out.push(`// ${asset.key}: ${asset.brotli.length} -> ${asset.raw.length} bytes`);
    out.push(`constexpr unsigned char kAsset${i}[] =\n    ${cppBytes(asset.brotli)};`);
  });
  out.push('');
  out.push('const window_shell::Asset kAssets[] = {');
  assets.forEach((asset, i) => {
    out.push(`    {${cppString(asset.key)}, std::span<const std::uint8_t>(kAsset${i}, ${asset.brotli.length}), ${asset.raw.length}},`);
  });
  out.push('};');
  out.push('');
  globalScripts.forEach((script, i) => {
    out.push(`constexpr char kGlobalScript${i}[] =\n    ${cppBytes(script)};`);
  });
  out.push('');
  out.push(`constexpr unsigned char kIcon[] =\n    ${cppBytes(icon)};`);
  out.push('');
  out.push('}  // namespace');
  out.push('');
  out.push('namespace pavo_mail::run {');
  out.push('');
  out.push('window_shell::Context inner() {');
  out.push('  window_shell::Context context;');
  out.push(`  context.product_name = ${cppString(config.productName)};`);
  out.push(`  context.version = ${cppString(config.version)};`);
  out.push(`  context.identifier = ${cppString(config.identifier)};`);
  out.push(`  context.package_name = ${cppString(config.package.name)};`);
  out.push(`  context.package_description = ${cppString(config.package.description)};`);
  out.push(`  context.package_authors = ${cppString(config.package.authors)};`);
  for (const w of config.app.windows) {
    const num = (v) => (Number.isInteger(v) ? `${v}.0` : String(v));
    out.push(
      `  context.windows.push_back({${cppString(w.label)}, ${cppString(w.url)}, ${cppString(w.title)}, ${num(w.width)}, ${num(w.height)}});`,
    );
  }
  out.push('  context.assets = kAssets;');
  out.push(`  context.script_hashes = ${cppStringList(hashes)};`);
  out.push('  context.global_scripts = {');
  globalScripts.forEach((script, i) => out.push(`      std::string_view(kGlobalScript${i}, ${script.length}),`));
  out.push('  };');
  out.push(`  context.icon_rgba = std::span<const std::uint8_t>(kIcon, ${icon.length});`);
  out.push(`  context.icon_width = ${ICON_SIZE};`);
  out.push(`  context.icon_height = ${ICON_SIZE};`);
  for (const [command, grants] of access) {
    const list = grants
      .map((g) => {
        const scope = g.scope === null ? 'std::nullopt' : String(g.scope);
        return `window_shell::Grant{${cppStringList(g.windows)}, ${cppStringList(g.webviews)}, ${scope}, ${g.local}}`;
      })
      .join(', ');
    out.push(`  context.access.emplace(${cppString(command)}, std::vector<window_shell::Grant>{${list}});`);
  }
  for (const [id, scope] of scopes) {
    out.push(`  context.scopes.emplace(${id}, window_shell::Scope{${cppStringList(scope.allow)}, ${cppStringList(scope.deny)}});`);
  }
  out.push('  return context;');
  out.push('}');
  out.push('');
  out.push('}  // namespace pavo_mail::run');
  out.push('');
  return { source: out.join('\n'), assets, hashes, commands: access.size };
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const { source, assets, commands } = generate({ root: path.resolve(args.root), dist: path.resolve(args.dist) });
  mkdirSync(path.dirname(args.out), { recursive: true });
  let previous = null;
  try {
    if (statSync(args.out).isFile()) previous = readFileSync(args.out, 'utf8');
  } catch {
    // first run
  }
  if (previous !== source) writeFileSync(args.out, source);
  console.log(`context-gen: ${assets.length} assets, ${commands} commands -> ${args.out}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main();
  } catch (error) {
    console.error(`context-gen: ${error.message}`);
    process.exit(1);
  }
}
