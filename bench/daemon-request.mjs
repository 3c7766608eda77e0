#!/usr/bin/env node
// One request of the page to the daemon, as the mail screen sends it (GET /v1/accounts with the
// GUI session token), timed in the real window from the page itself. Prints median and p99 over
// N requests made one after another.
//
//   xvfb-run -a node bench/daemon-request.mjs [--requests 500]
//   PAVO_MAIL_EXECUTABLE=/path/to/pavo-mail xvfb-run -a node bench/daemon-request.mjs
import { launchApp, makeSandbox, removeSandbox } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';
import { median, parseArgs, percentile } from './lib/common.mjs';

const REQUESTS = Number(parseArgs().requests ?? 500);
const WARM_UP = 20;

const identity = await startIdentityService();
const sandbox = await makeSandbox();
let app;
try {
  await signIn(identity, sandbox.home);
  app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_SANDBOX_SEED: '0' } });
  const token = await app.invoke('gui_session');
  const base = await app.invoke('gui_api_base');
  if (!token.ok || !base.ok) throw new Error(`the shell gave no daemon: ${token.error ?? base.error}`);
  const times = await app.page.evaluate(
    async ({ n, warmUp, baseUrl, sessionToken }) => {
      const once = async () => {
        const t0 = performance.now();
        const response = await fetch(`${baseUrl}/v1/accounts`, { headers: { Accept: 'application/json', 'X-Mail-Gui-Session': sessionToken } });
        await response.text();
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        return performance.now() - t0;
      };
      for (let i = 0; i < warmUp; i += 1) await once();
      const out = [];
      for (let i = 0; i < n; i += 1) out.push(await once());
      return out;
    },
    { n: REQUESTS, warmUp: WARM_UP, baseUrl: base.value, sessionToken: token.value },
  );
  console.log(
    `daemon request from the page (GET /v1/accounts), ${REQUESTS} requests: median ${median(times).toFixed(3)} ms, ` +
      `p99 ${percentile(times, 99).toFixed(3)} ms, max ${Math.max(...times).toFixed(3)} ms`,
  );
} finally {
  if (app) {
    await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR).catch(() => {});
    await app.close();
  }
  await identity.stop();
  await removeSandbox(sandbox);
}
