// Programs that take the daemon's address in end-to-end tests, each a process of its own that
// reports what it hears one JSON object a line, and the hand-over of the address from our daemon.
//
//   const standIn = startDaemonStandIn(address, { answers, holdMs });
//   await giveAddressTo(mail, standIn, 'the stand-in on the address');
//   standIn.signal('SIGSTOP');               // a process of its own: it can be stopped and woken
//   await standIn.end();                     // killed and waited for
//
import { spawn } from 'node:child_process';
import { waitFor } from './harness.mjs';
import { daemonHealth } from './mail-fixture.mjs';

/**
 * Starts a program that reports one JSON object a line: `heard` holds them as they come,
 * `listening()` tells whether it said it listens, `signal(name)` sends it a signal, `end()` kills
 * it and waits for it. `input` is written to its standard input.
 */
export function startReporter(command, args, { input } = {}) {
  const child = spawn(command, args, { cwd: '/', env: { PATH: process.env.PATH, ...(process.env.TMPDIR ? { TMPDIR: process.env.TMPDIR } : {}) }, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'inherit'] });
  if (input !== undefined) child.stdin.end(input);
  const heard = [];
  let rest = '';
  child.stdout.setEncoding('utf8').on('data', (d) => {
    const lines = (rest + d).split('\n');
    rest = lines.pop();
    for (const line of lines) if (line.trim()) heard.push(JSON.parse(line));
  });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return {
    heard,
    listening: () => heard.some((h) => h.listening),
    signal: (name) => child.kill(name),
    async end() {
      child.kill('SIGKILL');
      await ended;
    },
  };
}

/** Kills our daemon until `other` listens on its address (the shell may start the daemon again at once). */
export async function giveAddressTo(mail, other, what) {
  await waitFor(
    async () => {
      const running = await daemonHealth(mail);
      if (Number.isInteger(running?.pid) && !other.listening()) {
        try {
          process.kill(running.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
      return other.listening();
    },
    { timeoutMs: 20_000, what },
  );
}

/**
 * A stand-in daemon of this user on `address` (node's HTTP server with its defaults: kept-alive
 * connections idle for 5 s at most). A GET it has an answer for in `answers` (by path and query:
 * `{status, body}`) gets that answer; anything else `otherwise` (a JSON text) at once, except:
 * a request (not a preflight) whose path starts with `holdPath` is answered only after `holdMs`
 * (never when it is negative), and a POST whose body holds `closeOn` is read whole and its
 * connection closed without an answer. It reports every request (`{request: 'METHOD
 * /path?query', body}`) and every answer (`{answered: 'METHOD /path?query'}`). `requests(text)`
 * lists the requests whose line or body holds `text`.
 */
export function startDaemonStandIn(address, { answers = {}, otherwise = '{}', holdPath = '/v1/hold', holdMs = 0, closeOn = null } = {}) {
  const [host, port] = address.split(':');
  const program = `
    const http = require('node:http');
    const [host, port, otherwise, holdPath, holdMs, closeOn] = process.argv.slice(1);
    const say = (what) => console.log(JSON.stringify(what));
    const cors = { 'Access-Control-Allow-Origin': 'http://pavo.localhost', 'Access-Control-Allow-Headers': 'Content-Type, X-Mail-Gui-Session', 'Access-Control-Allow-Methods': 'GET, POST, DELETE, OPTIONS', 'Access-Control-Max-Age': '600' };
    let input = '';
    process.stdin.setEncoding('utf8').on('data', (d) => (input += d)).on('end', () => {
      const answers = JSON.parse(input);
      const server = http.createServer((req, res) => {
        let body = '';
        req.on('data', (d) => (body += d));
        req.on('end', () => {
          const request = req.method + ' ' + req.url;
          say({ request, body });
          if (closeOn && req.method === 'POST' && body.includes(closeOn)) return req.socket.destroy();
          const answer = () => {
            const known = req.method === 'GET' ? answers[req.url] : undefined;
            res.writeHead(req.method === 'OPTIONS' ? 204 : known?.status ?? 200, { 'Content-Type': 'application/json', ...cors });
            res.end(req.method === 'OPTIONS' ? undefined : known?.body ?? otherwise);
            say({ answered: request });
          };
          if (req.method === 'OPTIONS' || !req.url.startsWith(holdPath)) answer();
          else if (Number(holdMs) >= 0) setTimeout(answer, Number(holdMs));
        });
      });
      server.once('listening', () => say({ listening: true }));
      const listen = () => {
        server.once('error', () => setTimeout(listen, 5));
        server.listen(Number(port), host);
      };
      listen();
    });`;
  const standIn = startReporter(process.execPath, ['-e', program, host, port, otherwise, holdPath, String(holdMs), closeOn ?? ''], { input: JSON.stringify(answers) });
  return { ...standIn, requests: (text) => standIn.heard.filter((h) => h.request && (h.request.includes(text) || h.body.includes(text))) };
}
