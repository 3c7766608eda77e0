// Starts the sandbox e-mail daemon as a real child process for tests that talk to it over HTTP.
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const EMAIL_BIN = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../tools/sandbox/email');

export interface SandboxDaemon {
  baseUrl: string;
  token: string;
  dir: string;
  downloads: string;
  stop: () => Promise<void>;
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as net.AddressInfo;
      server.close(() => resolve(port));
    });
  });
}

async function waitForHealth(baseUrl: string, child: ChildProcess, deadlineMs: number): Promise<void> {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`sandbox daemon exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${baseUrl}/health`);
      if (res.ok && ((await res.json()) as { ok?: boolean }).ok === true) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('sandbox daemon did not become healthy');
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function startSandboxDaemon(env: Record<string, string> = {}): Promise<SandboxDaemon> {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pavo-sandbox-'));
  const sessionFile = path.join(dir, 'gui-session');
  const downloads = path.join(dir, 'Downloads');
  fs.writeFileSync(`${sessionFile}.owner`, 'sub-test\n', { mode: 0o600 });
  const child = spawn(process.execPath, [EMAIL_BIN, 'daemon'], {
    env: {
      ...process.env,
      HOME: dir,
      MAIL_MCP_GUI_HTTP_ADDR: `127.0.0.1:${port}`,
      MAIL_MCP_DB_PATH: path.join(dir, 'mail', 'local.db'),
      MAIL_MCP_GUI_SESSION_PATH: sessionFile,
      MAIL_SANDBOX_DOWNLOAD_DIR: downloads,
      ...env,
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const baseUrl = `http://127.0.0.1:${port}`;
  const exited = new Promise<void>((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else {
      child.once('exit', () => resolve());
      child.once('error', () => resolve());
    }
  });
  // The folder holds the session token and the mail database: it goes once the daemon has ended.
  const remove = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitForHealth(baseUrl, child, 15_000);
  } catch (err) {
    await remove();
    throw err;
  }
  const token = fs.readFileSync(sessionFile, 'utf8').trim();
  return {
    baseUrl,
    token,
    dir,
    downloads,
    stop: remove,
  };
}
