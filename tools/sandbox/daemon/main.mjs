// `email daemon`: the sandbox stand-in for the local e-mail daemon.
import { freshToken, writeSessionFile } from './auth.mjs';
import { resolveConfig } from './paths.mjs';
import { buildRouter } from './routes/index.mjs';
import { createServer } from './server.mjs';
import { seedOwner } from './mail/seed.mjs';
import { Store } from './store.mjs';

function die(message, status = 1) {
  process.stderr.write(`email: ${message}\n`);
  process.exit(status);
}

export function main(argv) {
  if (argv.length !== 1 || argv[0] !== 'daemon') die('usage: email daemon', 2);
  let config;
  let store;
  try {
    config = resolveConfig();
    // MAIL_SANDBOX_SEED=0 starts every owner with an empty mailbox.
    store = new Store(config.dbPath, { seed: process.env.MAIL_SANDBOX_SEED === '0' ? null : seedOwner });
    store.ensureSaved();
  } catch (error) {
    die(error.message);
  }
  let token = '';
  const server = createServer({ config, store, router: buildRouter(), token: () => token });
  server.on('error', (error) => die(`listen on ${config.base}: ${error.message}`));
  server.listen({ host: config.addr.host, port: config.addr.port, exclusive: true }, () => {
    // Only the daemon that owns the address writes the token, and before any request is read.
    token = freshToken();
    try {
      writeSessionFile(config.sessionFile, token);
    } catch (error) {
      die(`write ${config.sessionFile}: ${error.message}`);
    }
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
