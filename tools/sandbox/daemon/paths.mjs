// The GUI address, canonical mail database path and gui session file, derived from the
// environment exactly as the desktop shell derives them, so both sides meet on the same files.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const DEFAULT_ADDR = '127.0.0.1:9854';

export class ConfigError extends Error {}

function homeDir(env) {
  const home = env.HOME;
  if (home) return home;
  try {
    return os.userInfo().homedir;
  } catch {
    throw new ConfigError('home directory unavailable');
  }
}

// "127.0.0.1:9854" or "[::1]:9854" → { host, port, family }.
export function guiAddress(env = process.env) {
  const text = env.MAIL_MCP_GUI_HTTP_ADDR ?? DEFAULT_ADDR;
  const parsed = parseSocketAddress(text);
  if (!parsed) throw new ConfigError('MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port');
  const loopback =
    parsed.family === 4 ? parsed.host.split('.')[0] === '127' : isIpv6Loopback(parsed.host);
  if (!loopback || parsed.port === 0) {
    throw new ConfigError('MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port');
  }
  return parsed;
}

function parseSocketAddress(text) {
  let host;
  let portText;
  const v6 = /^\[([^\]]+)\]:(\d+)$/.exec(text);
  if (v6) {
    [, host, portText] = v6;
    if (net.isIP(host) !== 6) return null;
  } else {
    const v4 = /^([0-9.]+):(\d+)$/.exec(text);
    if (!v4) return null;
    [, host, portText] = v4;
    if (net.isIP(host) !== 4 || !/^(0|[1-9]\d{0,2})(\.(0|[1-9]\d{0,2})){3}$/.test(host)) return null;
  }
  if (portText.length > 5) return null;
  const port = Number(portText);
  if (port > 65535) return null;
  return { host, port, family: net.isIP(host) };
}

function isIpv6Loopback(host) {
  // Exactly ::1; an IPv4 address written in IPv6 form does not count.
  const blocks = new net.SocketAddress({ address: host, family: 'ipv6' }).address;
  return blocks === '::1';
}

// The address's IP in its usual text form (IPv6 compressed, no brackets).
function ipText(addr) {
  return addr.family === 6 ? new net.SocketAddress({ address: addr.host, family: 'ipv6' }).address : addr.host;
}

export function baseUrl(addr) {
  return addr.family === 6 ? `http://[${ipText(addr)}]:${addr.port}` : `http://${addr.host}:${addr.port}`;
}

function isFile(p) {
  try {
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// The final file-name component, or null ("/", "", paths ending in "..").
function fileName(p) {
  const trimmed = p.replace(/\/+$/, '');
  if (trimmed === '') return null;
  const parts = trimmed.split('/').filter((c) => c !== '' && c !== '.');
  const last = parts.at(-1);
  if (last === undefined || last === '..') return null;
  return last;
}

function folderOf(p) {
  const trimmed = p.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  if (cut < 0) return '.';
  if (cut === 0) return '/';
  return trimmed.slice(0, cut);
}

export function canonicalDatabasePath(p) {
  if (isFile(p)) return fs.realpathSync.native(p);
  const name = fileName(p);
  if (name === null) throw new ConfigError('MAIL_MCP_DB_PATH must name a file');
  const folder = folderOf(p);
  fs.mkdirSync(folder, { recursive: true });
  return path.join(fs.realpathSync.native(folder), name);
}

export function databasePath(env = process.env) {
  const p = env.MAIL_MCP_DB_PATH ?? path.join(homeDir(env), '.mail-mcp/local.db');
  return canonicalDatabasePath(p);
}

export function sessionPath(env = process.env) {
  const explicit = env.MAIL_MCP_GUI_SESSION_PATH;
  if (explicit !== undefined) {
    let isFolder = false;
    try {
      isFolder = fs.statSync(explicit).isDirectory();
    } catch {
      isFolder = false;
    }
    if (!path.isAbsolute(explicit) || fileName(explicit) === null || isFolder) {
      throw new ConfigError('MAIL_MCP_GUI_SESSION_PATH must be an absolute file path');
    }
    return explicit;
  }
  const home = homeDir(env);
  const defaultDb = canonicalDatabasePath(path.join(home, '.mail-mcp/local.db'));
  const db = databasePath(env);
  const addr = guiAddress(env);
  if (db === defaultDb && addr.family === 4 && addr.host === '127.0.0.1' && addr.port === 9854) {
    return path.join(home, '.mail-mcp/gui-session');
  }
  const name = fileName(db);
  if (name === null) throw new ConfigError('MAIL_MCP_DB_PATH must name a file');
  return path.join(path.dirname(db), `${name}.gui-${ipText(addr).replaceAll(':', '_')}-${addr.port}.session`);
}

export function ownerPath(sessionFile) {
  return `${sessionFile}.owner`;
}

// Everything the daemon needs, derived once at start.
export function resolveConfig(env = process.env) {
  const addr = guiAddress(env);
  const dbPath = databasePath(env);
  const sessionFile = sessionPath(env);
  return { addr, dbPath, sessionFile, ownerFile: ownerPath(sessionFile), base: baseUrl(addr) };
}
