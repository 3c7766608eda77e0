// The /v1/ interface: every concern registers its routes here.
import { registerAccounts } from './accounts.mjs';
import { registerAiFollow } from './ai-follow.mjs';
import { registerFolders } from './folders.mjs';
import { registerIdentities } from './identities.mjs';
import { registerMessages } from './messages.mjs';

// A tiny router: method + path pattern (":name" segments) → handler({ req, url, params,
// subject, owner, store, body }) returning a JSON value (or { status, body, headers }).
export class Router {
  #routes = [];

  add(method, pattern, handler) {
    const names = [];
    const source = pattern
      .split('/')
      .map((part) => {
        if (!part.startsWith(':')) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        names.push(part.slice(1));
        return '([^/]+)';
      })
      .join('/');
    this.#routes.push({ method, regex: new RegExp(`^${source}$`), names, handler });
  }

  get(pattern, handler) { this.add('GET', pattern, handler); }
  post(pattern, handler) { this.add('POST', pattern, handler); }
  put(pattern, handler) { this.add('PUT', pattern, handler); }
  patch(pattern, handler) { this.add('PATCH', pattern, handler); }
  delete(pattern, handler) { this.add('DELETE', pattern, handler); }

  // { handler, params } for a match, { allowed: false } when only the method differs, or null.
  match(method, pathname) {
    let pathMatched = false;
    for (const route of this.#routes) {
      const m = route.regex.exec(pathname);
      if (!m) continue;
      pathMatched = true;
      if (route.method !== method) continue;
      const params = {};
      route.names.forEach((name, i) => {
        params[name] = decodeURIComponent(m[i + 1]);
      });
      return { handler: route.handler, params };
    }
    return pathMatched ? { allowed: false } : null;
  }
}

export function buildRouter() {
  const router = new Router();
  registerAccounts(router);
  registerFolders(router);
  registerIdentities(router);
  registerMessages(router);
  registerAiFollow(router);
  return router;
}
