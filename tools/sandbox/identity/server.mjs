#!/usr/bin/env node
// Sandbox identity service: a small OAuth 2.0 authorization server for tests and local runs.
//
//   node tools/sandbox/identity/server.mjs [--port N] [--host 127.0.0.1] [--issuer URL] [--data-dir DIR]
//
// Prints the port it listens on as the first line of standard output. Its issuer (the `iss` of
// every token) is the URL it serves at unless --issuer says otherwise. With --data-dir it keeps
// what a real service keeps across restarts (the user, registered clients, issued access and
// refresh tokens, refresh attempts) in DIR/identity-state.json and starts from it again; without
// it every start is a fresh service. Endpoints:
//   POST /oauth2/register     public clients only; answers 201 with a client_id
//   GET  /oauth2/authorize    approves at once: 302 to the registered loopback redirect_uri
//   POST /oauth2/token        authorization_code (PKCE S256) and refresh_token (rotating,
//                             idempotent per kelvo_refresh_attempt)
//   GET  /userinfo            bearer access token -> sub, email, name, preferred_username
// Control API for tests (see tools/sandbox/README.md): /__control/...
import { createServer } from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { admitOnlyOwner } from '../peer-uid.mjs';

const args = parseArgs(process.argv.slice(2));
const host = args.host ?? '127.0.0.1';
const stateFile = args['data-dir'] ? join(args['data-dir'], 'identity-state.json') : null;

const DEFAULT_USER = {
  sub: 'sandbox-user-1',
  email: 'user@sandbox.test',
  name: 'Sandbox User',
  preferred_username: 'sandbox',
};

function freshState() {
  return {
    user: { ...DEFAULT_USER },
    accessTtl: 3600,
    clients: new Map(), // client_id -> { redirect_uris }
    codes: new Map(), // code -> { client_id, redirect_uri, challenge, sub }
    access: new Map(), // access token -> { sub, client_id, exp (ms), revoked }
    refresh: new Map(), // refresh token -> { sub, client_id, active }
    attempts: new Map(), // attempt id -> { refresh_token, status, body }
    scripts: new Map(), // path -> [entry, ...]
    requests: [], // everything received outside /__control
    snapshotFile: null, // a file whose content each recorded request notes at arrival
  };
}

// What survives a restart; codes live for one sign-in only, scripts and records are for tests.
const KEPT_MAPS = ['clients', 'access', 'refresh', 'attempts'];

let state = loadState();

function loadState() {
  const state = freshState();
  if (!stateFile) return state;
  let saved;
  try {
    saved = JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch (error) {
    if (error.code !== 'ENOENT') process.stderr.write(`sandbox identity service: ignoring unreadable ${stateFile}: ${error.message}\n`);
    return state;
  }
  if (saved && typeof saved === 'object') {
    if (saved.user && typeof saved.user === 'object') state.user = saved.user;
    if (Number.isInteger(saved.accessTtl)) state.accessTtl = saved.accessTtl;
    for (const key of KEPT_MAPS) {
      if (saved[key] && typeof saved[key] === 'object') state[key] = new Map(Object.entries(saved[key]));
    }
  }
  return state;
}

/** Writes what a restart must keep, replacing the file in one step (never half written). */
function persist() {
  if (!stateFile) return;
  const kept = { user: state.user, accessTtl: state.accessTtl };
  for (const key of KEPT_MAPS) kept[key] = Object.fromEntries(state[key]);
  mkdirSync(args['data-dir'], { recursive: true, mode: 0o700 });
  replaceFile(stateFile, JSON.stringify(kept));
}

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 1) {
    const key = argv[i];
    if (!key.startsWith('--')) continue;
    out[key.slice(2)] = argv[i + 1];
    i += 1;
  }
  return out;
}

const b64url = (data) => Buffer.from(data).toString('base64url');
const token = (bytes = 24) => randomBytes(bytes).toString('base64url');
let issuer = args.issuer ?? '';

function jwtLike(claims) {
  return `${b64url(JSON.stringify({ alg: 'none', typ: 'JWT' }))}.${b64url(JSON.stringify(claims))}.${token(16)}`;
}

function mintTokens(sub, clientId, ttl = state.accessTtl) {
  const exp = Date.now() + ttl * 1000;
  const accessToken = jwtLike({ iss: issuer, sub, client_id: clientId, exp: Math.floor(exp / 1000), jti: token(8) });
  const refreshToken = `rt-${token()}`;
  state.access.set(accessToken, { sub, client_id: clientId, exp, revoked: false });
  state.refresh.set(refreshToken, { sub, client_id: clientId, active: true });
  persist();
  return { access_token: accessToken, token_type: 'Bearer', expires_in: ttl, refresh_token: refreshToken };
}

function send(res, status, body, headers = {}) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const type = typeof body === 'string' ? 'text/plain; charset=utf-8' : 'application/json';
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 1 << 20) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function isLoopbackRedirect(uri) {
  try {
    const url = new URL(uri);
    return url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  } catch {
    return false;
  }
}

// ---- endpoints -------------------------------------------------------------------------------

function register(req, res, body) {
  let request;
  try {
    request = JSON.parse(body);
  } catch {
    return send(res, 400, { error: 'invalid_client_metadata', error_description: 'body is not JSON' });
  }
  const uris = request?.redirect_uris;
  if (!Array.isArray(uris) || uris.length === 0 || !uris.every((u) => typeof u === 'string' && isLoopbackRedirect(u))) {
    return send(res, 400, { error: 'invalid_redirect_uri' });
  }
  if (request.token_endpoint_auth_method !== undefined && request.token_endpoint_auth_method !== 'none') {
    return send(res, 400, { error: 'invalid_client_metadata', error_description: 'public clients only' });
  }
  const clientId = `client-${token(12)}`;
  state.clients.set(clientId, { redirect_uris: uris });
  persist();
  return send(res, 201, {
    client_id: clientId,
    client_id_issued_at: Math.floor(Date.now() / 1000),
    client_name: request.client_name ?? '',
    redirect_uris: uris,
    grant_types: request.grant_types ?? ['authorization_code'],
    response_types: request.response_types ?? ['code'],
    token_endpoint_auth_method: 'none',
  });
}

function authorize(req, res, query, entry) {
  const clientId = query.get('client_id');
  const redirectUri = query.get('redirect_uri');
  const client = state.clients.get(clientId ?? '');
  if (!client || !redirectUri || !client.redirect_uris.includes(redirectUri)) {
    return send(res, 400, 'unknown client or redirect_uri');
  }
  const target = new URL(redirectUri);
  const stateParam = query.get('state');
  if (entry?.error) {
    target.searchParams.set('error', entry.error);
  } else if (query.get('response_type') !== 'code' || query.get('code_challenge_method') !== 'S256' || !query.get('code_challenge')) {
    target.searchParams.set('error', 'invalid_request');
  } else {
    const code = `code-${token()}`;
    state.codes.set(code, {
      client_id: clientId,
      redirect_uri: redirectUri,
      challenge: query.get('code_challenge'),
      sub: state.user.sub,
    });
    target.searchParams.set('code', code);
  }
  if (stateParam !== null) target.searchParams.set('state', stateParam);
  return send(res, 302, 'redirecting', { Location: target.toString() });
}

function tokenEndpoint(req, res, body) {
  const form = new URLSearchParams(body);
  const grant = form.get('grant_type');
  if (grant === 'authorization_code') {
    const code = state.codes.get(form.get('code') ?? '');
    state.codes.delete(form.get('code') ?? '');
    if (!code || code.client_id !== form.get('client_id') || code.redirect_uri !== form.get('redirect_uri')) {
      return send(res, 400, { error: 'invalid_grant' });
    }
    const verifier = form.get('code_verifier') ?? '';
    if (createHash('sha256').update(verifier).digest('base64url') !== code.challenge) {
      return send(res, 400, { error: 'invalid_grant', error_description: 'PKCE verification failed' });
    }
    return send(res, 200, mintTokens(code.sub, code.client_id));
  }
  if (grant === 'refresh_token') {
    const refreshToken = form.get('refresh_token') ?? '';
    const attempt = form.get('kelvo_refresh_attempt') ?? '';
    const previous = attempt ? state.attempts.get(attempt) : undefined;
    if (previous && previous.refresh_token === refreshToken) {
      return send(res, previous.status, previous.body);
    }
    const stored = state.refresh.get(refreshToken);
    if (!stored || !stored.active || stored.client_id !== form.get('client_id')) {
      return send(res, 400, { error: 'invalid_grant' });
    }
    stored.active = false;
    const reply = mintTokens(stored.sub, stored.client_id);
    if (attempt) state.attempts.set(attempt, { refresh_token: refreshToken, status: 200, body: reply });
    persist();
    return send(res, 200, reply);
  }
  return send(res, 400, { error: 'unsupported_grant_type' });
}

function userinfo(req, res) {
  const header = req.headers.authorization ?? '';
  const match = /^Bearer (.+)$/.exec(header);
  const grant = match ? state.access.get(match[1]) : undefined;
  if (!grant || grant.revoked || grant.exp <= Date.now()) {
    return send(res, 401, { error: 'invalid_token' }, { 'WWW-Authenticate': 'Bearer error="invalid_token"' });
  }
  const user = grant.sub === state.user.sub ? state.user : { sub: grant.sub };
  return send(res, 200, user);
}

// ---- control API -----------------------------------------------------------------------------

async function control(req, res, url, body) {
  const path = url.pathname.slice('/__control'.length);
  const json = () => (body ? JSON.parse(body) : {});
  if (req.method === 'GET' && path === '/requests') {
    const only = url.searchParams.get('path');
    return send(res, 200, state.requests.filter((r) => !only || r.path === only));
  }
  if (req.method === 'DELETE' && path === '/requests') {
    state.requests = [];
    return send(res, 204);
  }
  if (req.method === 'POST' && path === '/reset') {
    state = freshState();
    persist();
    return send(res, 204);
  }
  if (req.method === 'POST' && path === '/script') {
    const { path: target, responses } = json();
    const list = Array.isArray(responses) ? responses : [json()];
    if (typeof target !== 'string') return send(res, 400, 'path required');
    const queue = state.scripts.get(target) ?? [];
    queue.push(...list.map(({ path: _ignored, ...entry }) => entry));
    state.scripts.set(target, queue);
    return send(res, 204);
  }
  if (req.method === 'POST' && path === '/user') {
    state.user = { ...json() };
    persist();
    return send(res, 204);
  }
  if (req.method === 'POST' && path === '/config') {
    const config = json();
    if (Number.isInteger(config.access_ttl)) state.accessTtl = config.access_ttl;
    if ('snapshot_file' in config) state.snapshotFile = config.snapshot_file;
    persist();
    return send(res, 204);
  }
  if (req.method === 'POST' && path === '/tokens') {
    // Mints a token pair as a sign-in would: { sub?, client_id?, expires_in? }.
    const request = json();
    const clientId = request.client_id ?? `client-${token(12)}`;
    if (!state.clients.has(clientId)) state.clients.set(clientId, { redirect_uris: [] });
    return send(res, 200, { client_id: clientId, ...mintTokens(request.sub ?? state.user.sub, clientId, request.expires_in ?? state.accessTtl) });
  }
  if (req.method === 'POST' && path === '/revoke') {
    const request = json();
    const grant = state.access.get(request.access_token ?? '');
    if (grant) grant.revoked = true;
    const refresh = state.refresh.get(request.refresh_token ?? '');
    if (refresh) refresh.active = false;
    persist();
    return send(res, 204);
  }
  return send(res, 404, 'unknown control request');
}

// ---- dispatch --------------------------------------------------------------------------------

function readOrNull(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

// Replaces a file the way the desktop programs do: a temporary file renamed over it.
function replaceFile(path, content) {
  const temporary = `${path}.sandbox-${process.pid}`;
  writeFileSync(temporary, content, { mode: 0o600 });
  renameSync(temporary, path);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function handle(req, res) {
  const url = new URL(req.url ?? '/', 'http://sandbox.invalid');
  let body = '';
  try {
    body = await readBody(req);
  } catch {
    return send(res, 413, 'body too large');
  }
  if (url.pathname.startsWith('/__control/')) {
    try {
      return await control(req, res, url, body);
    } catch (error) {
      return send(res, 400, String(error));
    }
  }

  state.requests.push({
    method: req.method,
    path: url.pathname,
    query: Object.fromEntries(url.searchParams),
    headers: req.headers,
    body,
    form: req.headers['content-type']?.startsWith('application/x-www-form-urlencoded')
      ? Object.fromEntries(new URLSearchParams(body))
      : undefined,
    received_at: Date.now(),
    file_snapshot: state.snapshotFile ? readOrNull(state.snapshotFile) : undefined,
  });

  // A scripted answer replaces the normal one (unless it only delays or names an error for
  // the authorization redirect).
  const entry = state.scripts.get(url.pathname)?.shift();
  if (entry?.delay_ms) await sleep(entry.delay_ms);
  if (entry?.write_file) replaceFile(entry.write_file.path, entry.write_file.content);
  if (entry?.status !== undefined) {
    if (entry.drop) return res.destroy();
    return send(res, entry.status, entry.body ?? '', entry.headers ?? {});
  }
  if (entry?.drop) return res.destroy();

  const route = `${req.method} ${url.pathname}`;
  switch (route) {
    case 'POST /oauth2/register':
      return register(req, res, body);
    case 'GET /oauth2/authorize':
      return authorize(req, res, url.searchParams, entry);
    case 'POST /oauth2/token':
      return tokenEndpoint(req, res, body);
    case 'GET /userinfo':
      return userinfo(req, res);
    default:
      return send(res, 404, { error: 'not_found' });
  }
}

const server = createServer((req, res) => {
  handle(req, res).catch((error) => {
    if (!res.headersSent) send(res, 500, String(error));
    else res.destroy();
  });
});
server.keepAliveTimeout = 1000;
// Sign-in codes and tokens are for this user's programs only: another user's connection is
// closed before a byte of it is read.
admitOnlyOwner(server);

server.listen(Number(args.port ?? 18555), host, () => {
  const { port } = server.address();
  if (!issuer) issuer = `http://${host.includes(':') ? `[${host}]` : host}:${port}`;
  process.stdout.write(`${port}\n`);
  process.stderr.write(`sandbox identity service: issuer ${issuer}\n`);
});

// Ends at once: idle and open keep-alive connections are closed rather than waited for, so
// the port is free as soon as the process is gone.
const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
