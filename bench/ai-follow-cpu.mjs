#!/usr/bin/env node
// CPU time of idle AI-edit following: the signed-in window with a connected mail account sits
// still for a minute while the page polls the daemon's feed every 3 s (each poll invoking
// gui_session and gui_api_base in the shell). Prints the CPU time used in that minute by the
// shell process, the page's renderer, the rest of the browser and the (sandbox) daemon, and
// how many feed polls the page made.
//
//   xvfb-run -a node bench/ai-follow-cpu.mjs [--seconds 60]
import { readFileSync, readdirSync } from 'node:fs';
import { launchApp, makeSandbox, waitFor } from '../e2e/harness.mjs';
import { SANDBOX_EMAIL, signIn, startIdentityService, stopDaemon } from '../e2e/identity-sandbox.mjs';

const secondsArg = process.argv.indexOf('--seconds');
const SECONDS = secondsArg > 0 ? Number(process.argv[secondsArg + 1]) : 60;
const TICK_MS = 10; // USER_HZ is 100 on Linux

function processes() {
  const out = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const cmdline = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ');
      out.set(Number(name), { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) * TICK_MS, cmdline });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// CPU milliseconds by group for the process tree under `root`, plus the daemon found by pid.
function sample(root, daemonPid) {
  const all = processes();
  const groups = { shell: 0, renderer: 0, browser: 0, daemon: 0 };
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = all.get(p)?.ppid ?? 0) if (p === root) return true;
    return false;
  };
  for (const [pid, p] of all) {
    if (pid === daemonPid) groups.daemon += p.cpu;
    else if (pid === root) groups.shell += p.cpu;
    else if (inTree(pid)) groups[p.cmdline.includes('--type=renderer') ? 'renderer' : 'browser'] += p.cpu;
  }
  return groups;
}

const identity = await startIdentityService();
const sandbox = await makeSandbox();
await signIn(identity, sandbox.home);
const app = await launchApp({ sandbox, env: { PAVO_SANDBOX_ISSUER_URL: identity.issuer, EMAIL_BIN: SANDBOX_EMAIL } });
try {
  const polls = () => app.page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/v1/ai-follow')).length);
  await app.page.evaluate(() => performance.setResourceTimingBufferSize(100_000));
  await waitFor(async () => (await polls()) >= 2, { timeoutMs: 60_000, what: 'the page to poll the AI-edit feed' });
  const health = await (await fetch(`http://${app.env.MAIL_MCP_GUI_HTTP_ADDR}/health`)).json();
  await new Promise((r) => setTimeout(r, 5_000)); // let the first loads settle
  const before = sample(app.proc.pid, health.pid);
  const pollsBefore = await polls();
  await new Promise((r) => setTimeout(r, SECONDS * 1000));
  const after = sample(app.proc.pid, health.pid);
  const made = (await polls()) - pollsBefore;
  const used = Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));
  const total = used.shell + used.renderer + used.browser;
  console.log(`idle AI-edit following for ${SECONDS} s: ${made} feed polls`);
  console.log(`  CPU time: shell ${used.shell} ms, page renderer ${used.renderer} ms, rest of the browser ${used.browser} ms (together ${total} ms, ${((100 * total) / (SECONDS * 1000)).toFixed(2)} % of one core); daemon ${used.daemon} ms`);
} finally {
  await app.close();
  await stopDaemon(app.env.MAIL_MCP_GUI_HTTP_ADDR);
  await identity.stop();
}
