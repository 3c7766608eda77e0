// `email daemon`: the sandbox stand-in for the local e-mail daemon.
import { freshToken, writeSessionFile } from './auth.mjs';
import { resolveConfig } from './paths.mjs';
import { buildRouter } from './routes/index.mjs';
import { createServer } from './server.mjs';
import { mailOf, prepareSearch } from './mail/mailbox.mjs';
import { seedOwner } from './mail/seed.mjs';
import { Store } from './store.mjs';

const PREPARE_AFTER_MS = 3000;

async function prepareOwners(store) {
  for (const owner of Object.values(store.data.owners)) await prepareSearch(mailOf(owner).messages);
}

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
    store = new Store(config.dbPath, {
      seed: process.env.MAIL_SANDBOX_SEED === '0' ? null : seedOwner,
      // Searches of a large mailbox are quick from the first one on; the work waits until the
      // app that started the daemon has opened.
      onLoaded: (loaded) => setTimeout(() => void prepareOwners(loaded), PREPARE_AFTER_MS).unref(),
      // Requests answer with the same words (/health 503, /v1/ 500).
      onLoadFailure: (error) => process.stderr.write(`email: ${error.message}\n`),
    });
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
  // Changes still in the journal go into the database before the daemon ends.
  const stop = () =>
    server.close(() => {
      try {
        store.close();
      } catch (error) {
        process.stderr.write(`email: ${error.message}\n`);
      }
      process.exit(0);
    });
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
