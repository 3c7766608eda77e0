// The daemon's HTTP server: /health for the shell, /v1/ for the page.
import http from 'node:http';

import { admitOnlyOwner } from '../peer-uid.mjs';
import { currentOwner, tokenMatches } from './auth.mjs';
import { corsHeaders, HttpError, readJson, Reply, sendError, sendJson } from './http.mjs';

export function createServer({ config, store, router, token }) {
  const health = () => ({
    ok: true,
    service: 'email',
    gui: true,
    ownerIsolation: true,
    databasePath: config.dbPath,
    pid: process.pid,
  });

  async function handleV1(req, res, url) {
    const cors = corsHeaders();
    if (!tokenMatches(token(), req.headers['x-mail-gui-session'])) {
      return sendError(res, 401, 'missing or wrong X-Mail-Gui-Session', cors);
    }
    // A request that comes while the database is still being read waits for it.
    if (!store.loaded) await store.load();
    const subject = currentOwner(config.ownerFile);
    if (subject === null) return sendError(res, 403, 'no PAVO Mail owner is bound', cors);
    const found = router.match(req.method, url.pathname);
    if (found === null) return sendError(res, 404, `no such resource: ${url.pathname}`, cors);
    if (!found.handler) return sendError(res, 405, `method ${req.method} not allowed`, cors);
    const body = req.method === 'GET' || req.method === 'HEAD' ? undefined : await readJson(req);
    const result = await found.handler({
      req,
      url,
      params: found.params,
      subject,
      owner: store.owner(subject),
      store,
      body,
    });
    if (result instanceof Reply) {
      if (result.body === undefined) {
        res.writeHead(result.status, { ...cors, ...result.headers });
        return res.end();
      }
      return sendJson(res, result.status, result.body, { ...cors, ...result.headers });
    }
    if (result === undefined) {
      res.writeHead(204, cors);
      return res.end();
    }
    return sendJson(res, 200, result, cors);
  }

  async function handle(req, res) {
    const url = new URL(req.url ?? '/', 'http://daemon.invalid');
    if (req.method === 'OPTIONS') {
      res.writeHead(204, corsHeaders());
      return res.end();
    }
    if (url.pathname === '/health') {
      if (req.method !== 'GET' && req.method !== 'HEAD') return sendError(res, 405, 'GET only');
      if (store.failure) return sendJson(res, 503, { ...health(), ok: false, error: store.failure.message }, corsHeaders());
      sendJson(res, 200, health(), corsHeaders());
      // The shell's first health check is answered before the database is read; reading it
      // starts now, while the shell goes on to open its window.
      if (!store.loaded) res.once('finish', () => setImmediate(() => store.load().catch(() => {})));
      return undefined;
    }
    if (url.pathname.startsWith('/v1/')) return handleV1(req, res, url);
    return sendError(res, 404, 'not found');
  }

  // Only this user's programs are answered: another user's connection is closed unread.
  return admitOnlyOwner(
    http.createServer((req, res) => {
      handle(req, res).catch((error) => {
        const status = error instanceof HttpError ? error.status : 500;
        if (!res.headersSent) sendError(res, status, error.message ?? String(error), corsHeaders());
        else res.destroy();
      });
    }),
  );
}
