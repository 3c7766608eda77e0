// @vitest-environment node
// The sandbox daemon's AI-edit feed: its cursor, appended events and edits it makes itself.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

const EMAIL = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../email');
let dir;
let child;
let base;
let token;

const port = () =>
  new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = server.address();
      server.close(() => resolve(p));
    });
  });

async function call(method, route, body) {
  const res = await fetch(`${base}${route}`, {
    method,
    headers: { 'X-Mail-Gui-Session': token, ...(body ? { 'Content-Type': 'application/json' } : {}) },
    body: body && JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

// A daemon of its own for each test: the feed and the mailboxes start fresh whatever ran before.
beforeEach(async () => {
  dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'pavo-ai-feed-')));
  const session = path.join(dir, 'gui-session');
  fs.writeFileSync(`${session}.owner`, 'owner-a\n');
  const addr = `127.0.0.1:${await port()}`;
  base = `http://${addr}`;
  child = spawn(EMAIL, ['daemon'], {
    env: { PATH: process.env.PATH, HOME: dir, MAIL_MCP_GUI_HTTP_ADDR: addr, MAIL_MCP_DB_PATH: path.join(dir, 'mail.db'), MAIL_MCP_GUI_SESSION_PATH: session },
    stdio: 'ignore',
  });
  // The limits only guard against a daemon that never answers: a start takes many times longer
  // than usual on a machine busy with every other suite.
  for (const giveUp = Date.now() + 30_000; Date.now() < giveUp; ) {
    try {
      if ((await fetch(`${base}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 30));
  }
  token = fs.readFileSync(session, 'utf8').trim();
}, 40_000);

afterEach(async () => {
  if (child && child.exitCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

describe('AI-edit feed', () => {
  it('starts empty at cursor 1; an archive edit moves the messages and is reported after the cursor', async () => {
    expect((await call('GET', '/v1/ai-follow?after=0')).json).toEqual({ cursor: 1, events: [] });
    const inbox = (await call('GET', '/v1/messages?folder=INBOX&limit=2')).json.messages;
    const ids = inbox.map((m) => m.id);
    const edit = await call('POST', '/v1/ai-follow/edits', { action: 'archive', ids });
    expect(edit.status).toBe(200);
    expect(edit.json.cursor).toBe(2);
    const feed = (await call('GET', '/v1/ai-follow?after=1')).json;
    expect(feed).toEqual({ cursor: 2, events: [{ action: 'archive', count: 2, ids, folder: 'INBOX', email: 'pavo.sandbox@gmail.com', dest: '[Gmail]/All Mail' }] });
    const archived = (await call('GET', `/v1/messages?folder=${encodeURIComponent('[Gmail]/All Mail')}&limit=500`)).json.messages.map((m) => m.id);
    expect(archived).toEqual(expect.arrayContaining(ids));
    expect((await call('GET', '/v1/ai-follow?after=2')).json).toEqual({ cursor: 2, events: [] });
  });

  it('appends events as given and refuses malformed ones', async () => {
    const { cursor } = (await call('GET', '/v1/ai-follow')).json;
    const added = await call('POST', '/v1/ai-follow/events', { events: [{ action: 'draft', ids: ['9'] }, { action: 'send', count: 1 }] });
    expect(added.json.cursor).toBe(cursor + 2);
    expect((await call('GET', `/v1/ai-follow?after=${cursor}`)).json.events).toEqual([{ action: 'draft', ids: ['9'] }, { action: 'send', count: 1 }]);
    expect((await call('POST', '/v1/ai-follow/events', { action: 'x', ids: [1] })).status).toBe(400);
    expect((await call('POST', '/v1/ai-follow/edits', { action: 'archive', ids: ['no-such-id'] })).status).toBe(404);
    expect((await call('POST', '/v1/ai-follow/edits', { action: 'rename', ids: ['1'] })).status).toBe(400);
  });
});
