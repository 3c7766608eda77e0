#!/usr/bin/env node
// gui_session as the page calls it every 3 s: a cached identity and a running daemon, so each
// call costs the identity cache lookup, one /health request, one owner-file replacement and one
// token read. Prints median and p99 over N calls made from the page.
//
//   xvfb-run -a node bench/gui-session.mjs [--calls 500]
/* global window */
import { launchApp, makeSandbox } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';

const callsArg = process.argv.indexOf('--calls');
const CALLS = callsArg > 0 ? Number(process.argv[callsArg + 1]) : 500;

const identity = await startIdentityService();
const sandbox = await makeSandbox();
await signIn(identity, sandbox.home);
const app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_SANDBOX_SEED: '0' } });
try {
  const warm = await app.invoke('gui_session');
  if (!warm.ok) throw new Error(`gui_session failed: ${warm.error}`);
  const times = await app.page.evaluate(async (n) => {
    const out = [];
    for (let i = 0; i < n; i += 1) {
      const t0 = performance.now();
      await window.__PAVO_SHELL__.invoke('gui_session', {});
      out.push(performance.now() - t0);
    }
    return out;
  }, CALLS);
  times.sort((a, b) => a - b);
  const at = (p) => times[Math.min(times.length - 1, Math.ceil((p / 100) * times.length) - 1)];
  console.log(`gui_session from the page, ${CALLS} calls: median ${at(50).toFixed(2)} ms, p99 ${at(99).toFixed(2)} ms, max ${times.at(-1).toFixed(2)} ms`);
} finally {
  await app.close();
  await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
  await identity.stop();
}
