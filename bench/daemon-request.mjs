#!/usr/bin/env node
// Requests of the page to the daemon, timed in the real window from the page itself:
// - N requests one after another, as the mail screen sends them (GET /v1/accounts with the GUI
//   session token): median and p99;
// - a large message: a send whose body is 5 MB, then the message read back (GET
//   /v1/messages/{id}): both times, and whether the answer arrived whole.
// With --before, another build is measured in the same run, the two alternating round by round.
//
//   xvfb-run -a node bench/daemon-request.mjs [--requests 500] [--rounds 3] [--before /path/to/pavo-mail]
//   PAVO_MAIL_EXECUTABLE=/path/to/pavo-mail xvfb-run -a node bench/daemon-request.mjs
import { EXECUTABLE, launchApp, makeSandbox, removeSandbox } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';
import { median, parseArgs, percentile } from './lib/common.mjs';

const args = parseArgs();
const REQUESTS = Number(args.requests ?? 500);
const ROUNDS = Number(args.rounds ?? (args.before ? 3 : 1));
const WARM_UP = 20;
const LARGE = 5 * 1024 * 1024;
const ACCOUNT = 'bench@example.com';

const builds = [...(args.before ? [{ name: 'before', executable: args.before }] : []), { name: args.before ? 'after' : 'this build', executable: EXECUTABLE }];

/** One run of one build in a fresh sandbox: the figures of the page's requests. */
async function measure(identity, executable) {
  const sandbox = await makeSandbox();
  let app;
  try {
    await signIn(identity, sandbox.home);
    app = await launchApp({ sandbox, executable, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL, MAIL_SANDBOX_SEED: '0' } });
    const token = await app.invoke('gui_session');
    const base = await app.invoke('gui_api_base');
    if (!token.ok || !base.ok) throw new Error(`the shell gave no daemon: ${token.error ?? base.error}`);
    return await app.page.evaluate(
      async ({ n, warmUp, baseUrl, sessionToken, large, account }) => {
        const headers = { Accept: 'application/json', 'X-Mail-Gui-Session': sessionToken };
        const once = async () => {
          const t0 = performance.now();
          const response = await fetch(`${baseUrl}/v1/accounts`, { headers });
          await response.text();
          if (!response.ok) throw new Error(`HTTP ${response.status}`);
          return performance.now() - t0;
        };
        for (let i = 0; i < warmUp; i += 1) await once();
        const times = [];
        for (let i = 0; i < n; i += 1) times.push(await once());

        const post = (path, body) => fetch(`${baseUrl}${path}`, { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        const added = await post('/v1/accounts', { email: account, password: 'bench' });
        if (!added.ok) throw new Error(`adding the account: HTTP ${added.status} ${await added.text()}`);
        // A body of `large` characters with a mark at its end, so that a cut answer shows.
        const line = 'The quick brown fox jumps over the lazy dog 0123456789 – 다람쥐 헌 쳇바퀴에 타고파\n';
        const text = line.repeat(Math.ceil(large / line.length)).slice(0, large - 12) + '[END-OF-MAIL]';
        let t0 = performance.now();
        const sent = await post('/v1/messages/send', { email: account, to: account, subject: 'Large', body: text });
        const sendMs = performance.now() - t0;
        const { id, folder } = await sent.json();
        t0 = performance.now();
        const read = await fetch(`${baseUrl}/v1/messages/${encodeURIComponent(id)}?email=${encodeURIComponent(account)}&folder=${encodeURIComponent(folder)}&format=html`, { headers });
        const answer = await read.text();
        const readMs = performance.now() - t0;
        const whole = read.ok && JSON.stringify(JSON.parse(answer)).includes(JSON.stringify(text).slice(1, -1));
        return { times, sendMs, readMs, answerBytes: answer.length, whole };
      },
      { n: REQUESTS, warmUp: WARM_UP, baseUrl: base.value, sessionToken: token.value, large: LARGE, account: ACCOUNT },
    );
  } finally {
    if (app) {
      await app.close();
      await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR).catch(() => {});
    }
    await removeSandbox(sandbox);
  }
}

const identity = await startIdentityService();
try {
  for (let round = 1; round <= ROUNDS; round += 1) {
    for (const build of round % 2 ? builds : [...builds].reverse()) {
      const r = await measure(identity, build.executable);
      console.log(
        `round ${round}, ${build.name}: ${REQUESTS} requests (GET /v1/accounts): median ${median(r.times).toFixed(3)} ms, ` +
          `p99 ${percentile(r.times, 99).toFixed(3)} ms, max ${Math.max(...r.times).toFixed(3)} ms; ` +
          `5 MB send ${r.sendMs.toFixed(1)} ms, read back ${r.readMs.toFixed(1)} ms (${r.answerBytes} characters, ${r.whole ? 'whole' : 'NOT WHOLE'})`,
      );
      if (!r.whole) process.exitCode = 1;
    }
  }
} finally {
  await identity.stop();
}
